// A store app's detail dialog: introduction with screenshots and figures, usage notes and the
// framework tools it registers. Store texts are element text; pictures load only from safe
// addresses (app_icon.jsx).
import { AppIcon, safeImageUrl } from '../../app_icon.jsx';
import { OutsideText, escapeControls } from '../../outside_text.jsx';
import { Button, Markdown, Modal, Spinner, TabBar } from '../../widgets.jsx';
import { formatCount, formatDate, formatSize } from './store_format.js';

export function parseScreenshots(text) {
  if (typeof text !== 'string' || text === '') return [];
  try {
    const value = JSON.parse(text);
    if (Array.isArray(value)) return value.filter((v) => typeof v === 'string' && v !== '');
  } catch {
    // one address
  }
  return [text];
}

function parseTools(text) {
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

export function DetailDialog({ entry, detail, tab, setTab, action, onClose, onLinkError }) {
  const shots = detail
    ? parseScreenshots(detail.screenshots).map(safeImageUrl).filter(Boolean)
    : [];
  const tools = detail ? parseTools(detail.tools) : [];
  const tabs = [
    ['intro', '应用介绍'],
    ['usage', '使用说明'],
    ['tools', '工具'],
  ];
  return (
    <Modal
      title={escapeControls(entry.name)}
      width={620}
      onClose={onClose}
      footer={
        <>
          <Button kind="ghost" onClick={onClose}>
            关闭
          </Button>
          {action}
        </>
      }
    >
      <div class="store-detail-head">
        <AppIcon icon={detail?.icon ?? entry.icon} name={entry.name} size={68} />
        <div>
          <div>
            开发者 <OutsideText text={detail?.author || entry.author || '官方'} />
          </div>
          <div class="store-version">v{String(detail?.version || entry.version || '')}</div>
          {entry.category && (
            <span class="chip">
              <OutsideText text={entry.category} />
            </span>
          )}
        </div>
      </div>
      <TabBar class="tabs" tabs={tabs} selected={tab} onSelect={setTab} />
      {tab === 'intro' && (
        <div class="store-intro">
          {shots.length > 0 && (
            <div class="store-shots">
              {shots.map((src, i) => (
                <img key={src + i} src={src} alt={`截图 ${i + 1}`} referrerpolicy="no-referrer" />
              ))}
            </div>
          )}
          <p class="store-description">
            {detail ? (
              detail.description || detail.summary ? (
                <OutsideText text={detail.description || detail.summary} lines />
              ) : (
                '该应用未提供详细介绍'
              )
            ) : (
              <OutsideText text={entry.summary} lines />
            )}
          </p>
          {detail ? (
            <>
              <div class="store-figures">
                <div>
                  <span class="hint">安装次数</span>
                  <strong>{formatCount(detail.downloads)}</strong>
                </div>
                <div>
                  <span class="hint">包大小</span>
                  <strong>{formatSize(detail.size_bytes)}</strong>
                </div>
                <div>
                  <span class="hint">上架时间</span>
                  <strong>{formatDate(detail.published_at)}</strong>
                </div>
              </div>
              <p class="store-hash">
                包哈希 <code class="selectable">{String(detail.sha256 ?? '')}</code>
              </p>
            </>
          ) : (
            <p class="hint">
              <Spinner /> 正在加载详情…
            </p>
          )}
          <p class="hint">
            安装即同意：分发包将下载至本机应用目录，经平台公钥验签通过后加载运行；哈希与商店登记不符时自动丢弃。
          </p>
        </div>
      )}
      {tab === 'usage' &&
        (detail?.usage_md ? (
          <div class="box">
            <h4>使用说明</h4>
            <Markdown source={String(detail.usage_md)} onLinkError={onLinkError} />
          </div>
        ) : (
          <p class="hint">{detail ? '开发者暂未提供使用说明' : '正在加载…'}</p>
        ))}
      {tab === 'tools' &&
        (tools.length > 0 ? (
          <div class="box">
            <h4>框架工具（{tools.length}）</h4>
            <ul class="tool-list">
              {tools.map((tool, i) => (
                <li key={i}>
                  <code>{String(tool?.name ?? '')}</code>{' '}
                  <OutsideText text={tool?.description} lines />
                </li>
              ))}
            </ul>
          </div>
        ) : (
          <p class="hint">{detail ? '该应用未注册框架工具' : '正在加载…'}</p>
        ))}
    </Modal>
  );
}
