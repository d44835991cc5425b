// The app's detail dialog: introduction, usage notes and the framework tools it registered.
import { appName, toolParameters } from '../../apps.js';
import { useConsole } from '../../context.js';
import { OutsideText, escapeControls } from '../../outside_text.jsx';
import { Markdown, Modal, TabBar } from '../../widgets.jsx';
import { LoadedAppIcon } from './loaded_app_icon.jsx';

export function AppDetail({ app, tab, setTab, onClose }) {
  const { toast } = useConsole();
  const tabs = [
    ['intro', '应用介绍'],
    ['usage', '使用说明'],
    ['tools', '工具'],
  ];
  const tools = app.tools ?? [];
  return (
    <Modal title={escapeControls(appName(app))} width={640} onClose={onClose}>
      <div class="app-detail-head">
        <LoadedAppIcon app={app} size={68} />
        <div>
          <p>
            开发者 <OutsideText text={app.author || '—'} />
          </p>
          <p>
            v{app.version}{' '}
            <span class="badge">
              {app.is_dev ? '开发中' : app.origin === 'store' ? '商店安装' : '本地安装'}
            </span>{' '}
            <OutsideText class="mono" text={app.name} />
          </p>
        </div>
      </div>
      <TabBar tabs={tabs} selected={tab} onSelect={setTab} />
      {tab === 'intro' && (
        <div class="app-intro">
          <p class="pre-line">
            {app.description ? (
              <OutsideText text={app.description} lines />
            ) : (
              '该应用未内置应用介绍'
            )}
          </p>
          {app.detail && <p class="app-detail-line">{app.detail}</p>}
        </div>
      )}
      {tab === 'usage' && (
        <div class="app-usage">
          <h4>使用说明</h4>
          {app.usage_md ? (
            <div class="scroll-300">
              <Markdown source={app.usage_md} onLinkError={(text) => toast('err', text)} />
            </div>
          ) : (
            <p class="dim">开发者暂未提供使用说明</p>
          )}
        </div>
      )}
      {tab === 'tools' && (
        <div class="app-tools">
          <h4>框架工具（{tools.length}）</h4>
          {tools.length === 0 ? (
            <p class="dim">该应用未注册框架工具</p>
          ) : (
            <div class="scroll-320">
              {tools.map((tool) => (
                <div class="tool" key={tool.name}>
                  <p>
                    <strong class="mono">{tool.name}</strong>{' '}
                    {tool.registered !== undefined &&
                      (tool.registered ? (
                        <span class="ok-text">已注册</span>
                      ) : (
                        <span class="dim">未生效</span>
                      ))}
                  </p>
                  {tool.description && (
                    <p>
                      <OutsideText text={tool.description} lines />
                    </p>
                  )}
                  {toolParameters(tool.parameters).map((p) => (
                    <p class="tool-param" key={p.name}>
                      <span class="mono">{p.name}</span>
                      {p.optional && <span class="dim">?</span>}{' '}
                      <span class="tool-type">{p.type}</span>{' '}
                      {p.description && <OutsideText text={p.description} lines />}
                    </p>
                  ))}
                  <p class="dim">
                    调用：能力总线 <code>{`cap_call("t_${tool.name}", args)`}</code>
                    ，或由群聊智能体自动编排
                  </p>
                </div>
              ))}
            </div>
          )}
        </div>
      )}
    </Modal>
  );
}
