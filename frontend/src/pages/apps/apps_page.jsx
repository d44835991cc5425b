// The apps page: every loaded app as a card; enable, disable, restart, the bots an app serves,
// its introduction, usage notes and tools, store uninstall, the developer tools (pack, metadata,
// remove) and the app's own settings panel in a sandboxed frame behind the bridge.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  appName,
  botsSummary,
  bridgeAnswer,
  iconExtensions,
  iconGradient,
  iconRefusal,
  isEnabled,
  toolParameters,
  withPanelBridge,
} from '../../apps.js';
import { stateBadge } from '../../bot_rules.js';
import { useConsole } from '../../context.js';
import {
  apiRequest,
  closePanelDocument,
  hasFileDialog,
  imageUrl,
  openFileDialog,
  openPanelDocument,
} from '../../shell.js';
import {
  BotAvatar,
  Button,
  ConfirmDialog,
  ContextMenu,
  EmptyState,
  Field,
  Icon,
  Markdown,
  Modal,
  Spinner,
  StatusPill,
  Toggle,
} from '../../widgets.jsx';

const actionTexts = {
  enable: { ok: '已启用', fail: '操作失败' },
  disable: { ok: '已停用', fail: '操作失败' },
  restart: { ok: '已重启', fail: '操作失败' },
};

export function AppIcon({ app, size }) {
  const box = useRef(null);
  const [broken, setBroken] = useState(false);
  const name = appName(app).trim();
  const src = app?.icon && !broken ? imageUrl(app.icon) : '';
  useLayoutEffect(() => {
    const el = box.current;
    el.style.width = `${size}px`;
    el.style.height = `${size}px`;
    el.style.fontSize = `${Math.round(size * 0.4)}px`;
    el.style.background = src ? '' : iconGradient(name);
  }, [size, src, name]);
  useEffect(() => setBroken(false), [app?.icon]);
  return (
    <span class="app-icon" ref={box}>
      {src ? (
        <img src={src} alt="" referrerpolicy="no-referrer" onError={() => setBroken(true)} />
      ) : name ? (
        Array.from(name)[0].toUpperCase()
      ) : (
        <Icon name="apps" size={Math.round(size * 0.5)} />
      )}
    </span>
  );
}

export function AppsPage() {
  const { overview, refreshOverview, setPage, settings, toast } = useConsole();
  const devMode = Boolean(settings.devMode);
  const apps = [...(overview?.apps ?? [])].sort((a, b) =>
    String(a.name).localeCompare(String(b.name)),
  );
  const bots = overview?.bots ?? [];
  const [mark, setMark] = useState(null); // {app, action}
  const [packing, setPacking] = useState(null);
  const [detail, setDetail] = useState(null); // {name, tab}
  const [binding, setBinding] = useState(null);
  const [editing, setEditing] = useState(null);
  const [confirming, setConfirming] = useState(null); // {app, kind: 'uninstall' | 'remove'}
  const [panel, setPanel] = useState(null);
  const [menu, setMenu] = useState(null);

  const refresh = () => refreshOverview().catch(() => {});
  const running = apps.filter((a) => a.state === 'running').length;
  const devCount = apps.filter((a) => a.is_dev).length;

  const act = async (app, action) => {
    setMark({ app: app.name, action });
    try {
      let reply;
      let texts;
      if (action === 'uninstall') {
        reply = await apiRequest('POST', '/api/platform/store/uninstall', { name: app.name });
        texts = { ok: ' 已卸载', fail: '卸载失败' };
      } else if (action === 'remove') {
        reply = await apiRequest('POST', '/api/apps/dev/remove', { name: app.name });
        texts = { ok: ' 已移除（dev 目录移入回收区）', fail: '移除失败' };
      } else {
        reply = await apiRequest('POST', '/api/apps/control', { app: app.name, action });
        texts = { ok: ` ${actionTexts[action].ok}`, fail: actionTexts[action].fail };
      }
      if (reply?.ok) {
        toast('ok', `${appName(app)}${texts.ok}`);
        await refresh();
      } else {
        toast('err', reply?.detail || texts.fail);
      }
    } catch (failure) {
      toast('err', failure.message);
    } finally {
      setMark(null);
    }
  };

  const pack = async (app) => {
    setPacking(app.name);
    try {
      const reply = await apiRequest('POST', '/api/apps/dev/pack', {
        name: app.name,
        remove_dev: false,
      });
      if (reply?.ok) {
        toast('ok', `${appName(app)} 已打包为 ${reply.vkp_path || 'VKP'}`);
        await refresh();
      } else {
        toast('err', reply?.detail || '打包失败');
      }
    } catch (failure) {
      toast('err', failure.message);
    } finally {
      setPacking(null);
    }
  };

  const openPanel = (app) => setPanel(app);

  const menuItems = (app) => {
    const enabled = isEnabled(app);
    const items = [
      { label: '应用详情', action: () => setDetail({ name: app.name, tab: 'intro' }) },
      { label: enabled ? '停用' : '启用', action: () => act(app, enabled ? 'disable' : 'enable') },
    ];
    if (enabled) items.push({ label: '重启', action: () => act(app, 'restart') });
    if (app.has_settings_ui) {
      items.push({
        label: '设置…',
        disabled: app.state !== 'running',
        tooltip: app.state === 'running' ? '打开应用设置面板' : '应用未运行',
        action: () => openPanel(app),
      });
    }
    if (app.usage_md)
      items.push({ label: '使用介绍', action: () => setDetail({ name: app.name, tab: 'usage' }) });
    if (app.tools?.length) {
      items.push({
        label: `工具清单 ${app.tools.length}`,
        action: () => setDetail({ name: app.name, tab: 'tools' }),
      });
    }
    items.push({ label: '作用机器人…', action: () => setBinding(app) });
    items.push('divider');
    if (app.is_dev && devMode) {
      items.push({ label: '打包 VKP', action: () => pack(app) });
      items.push({ label: '编辑元数据…', action: () => setEditing(app) });
    }
    if (app.origin === 'store') {
      items.push({
        label: '卸载商店版…',
        danger: true,
        action: () => setConfirming({ app, kind: 'uninstall' }),
      });
    }
    if (app.is_dev) {
      items.push({
        label: '移除开发中应用…',
        danger: true,
        action: () => setConfirming({ app, kind: 'remove' }),
      });
    }
    return items;
  };

  const detailApp = detail && apps.find((a) => a.name === detail.name);

  return (
    <div class="page page-apps">
      <header class="page-head">
        <div>
          <h2>应用管理</h2>
          <p class="page-sub">
            {apps.length} 个应用 · {running} 运行中
            {devMode && devCount > 0 && <span class="accent-text"> · {devCount} 个开发中</span>}
          </p>
          {devMode && overview?.apps_dir && (
            <p class="apps-dir" title="应用安装目录">
              {overview.apps_dir}
            </p>
          )}
        </div>
        <div class="page-actions">
          <Button
            icon="refresh"
            onClick={() => refreshOverview().catch((f) => toast('err', f.message))}
          >
            刷新
          </Button>
        </div>
      </header>

      {apps.length === 0 ? (
        <div class="apps-empty">
          <EmptyState
            icon="apps"
            title="未发现应用"
            sub="前往应用商店浏览并安装应用，安装后自动加载运行，无需手动操作目录"
          />
          <Button kind="primary" onClick={() => setPage('store')}>
            前往应用商店
          </Button>
        </div>
      ) : (
        <div class="app-grid">
          {apps.map((app) => (
            <AppCard
              key={app.name}
              app={app}
              bots={bots}
              devMode={devMode}
              busy={mark?.app === app.name}
              packing={packing === app.name}
              onAction={(action) => act(app, action)}
              onPack={() => pack(app)}
              onDetail={(tab) => setDetail({ name: app.name, tab })}
              onBindings={() => setBinding(app)}
              onMeta={() => setEditing(app)}
              onPanel={() => openPanel(app)}
              onConfirm={(kind) => setConfirming({ app, kind })}
              onMenu={(event) => {
                event.preventDefault();
                setMenu({ x: event.clientX, y: event.clientY, app });
              }}
            />
          ))}
        </div>
      )}

      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          items={menuItems(menu.app)}
          onClose={() => setMenu(null)}
        />
      )}
      {detailApp && (
        <AppDetail
          app={detailApp}
          tab={detail.tab}
          setTab={(tab) => setDetail({ ...detail, tab })}
          onClose={() => setDetail(null)}
        />
      )}
      {binding && <BindingEditor app={binding} bots={bots} onClose={() => setBinding(null)} />}
      {editing && <MetaEditor app={editing} onClose={() => setEditing(null)} />}
      {confirming && (
        <ConfirmDialog
          title={`${confirming.kind === 'uninstall' ? '卸载 ' : '移除 '}${appName(confirming.app)}`}
          confirmText={confirming.kind === 'uninstall' ? '确认卸载' : '确认移除'}
          onClose={() => setConfirming(null)}
          onConfirm={async () => {
            const { app, kind } = confirming;
            await act(app, kind);
            setConfirming(null);
          }}
        >
          {confirming.kind === 'uninstall' ? (
            <>
              <p>将从本机移除该应用：停止运行、删除分发包与解包缓存、清除装配绑定。</p>
              <p>应用产生的业务数据（若有）不受影响；可随时从商店重新安装。</p>
              {confirming.app.is_dev && (
                <p class="warn-text">注意：dev 目录仍有同名开发版，卸载商店版后将按开发版运行。</p>
              )}
            </>
          ) : (
            <>
              <p>将移除该开发中应用：停止运行、dev 目录移入回收区、清除展示元数据与装配绑定。</p>
              <p>业务数据保留；从回收区（apps/.trash）移回 dev 目录并重启框架可恢复。</p>
              {confirming.app.origin === 'store' && (
                <p class="warn-text">同名商店安装保留，移除后将按商店版运行。</p>
              )}
            </>
          )}
        </ConfirmDialog>
      )}
      {panel && <PanelWindow app={panel} onClose={() => setPanel(null)} />}
    </div>
  );
}

function AppCard({
  app,
  bots,
  devMode,
  busy,
  packing,
  onAction,
  onPack,
  onDetail,
  onBindings,
  onMeta,
  onPanel,
  onConfirm,
  onMenu,
}) {
  const enabled = isEnabled(app);
  const badge = stateBadge(app.state);
  const assigned = botsSummary(app.bots, bots);
  const devTools = app.is_dev && devMode;
  const stop = (fn) => (event) => {
    event.stopPropagation();
    fn();
  };
  return (
    <article
      class={`app-card ${enabled ? '' : 'dimmed'}`}
      data-app={app.name}
      title="点击查看应用详情"
      onClick={() => onDetail('intro')}
      onContextMenu={onMenu}
    >
      <div class="app-card-head">
        <AppIcon app={app} size={52} />
        <div class="app-card-title">
          <div class="app-card-name">
            <strong>{appName(app)}</strong>
            <span class="app-version">v{app.version}</span>
            {app.is_dev && (
              <span
                class="badge badge-dev"
                title={
                  app.origin === 'store'
                    ? '开发中应用（dev 目录）· 已覆盖同名商店安装，当前运行的是开发版'
                    : '开发中应用（dev 目录）'
                }
              >
                开发中
              </span>
            )}
            {app.origin === 'store' && (
              <span
                class="badge badge-store"
                title={
                  app.is_dev
                    ? '商店已安装 · 被开发版覆盖未生效；移出 dev 目录并重启后恢复运行商店版'
                    : '应用商店安装 · 可点「卸载」按钮或右键菜单移除'
                }
              >
                商店
              </span>
            )}
          </div>
          <div class="app-card-meta">
            {app.author && <span>{app.author} · </span>}
            <span class="mono">{app.name}</span>
          </div>
        </div>
        <StatusPill tone={badge.tone} label={badge.label} />
      </div>
      <div class="app-card-body">
        {app.description ? (
          <p class="app-desc">{app.description}</p>
        ) : (
          <p class="app-desc dim">该应用未内置应用介绍</p>
        )}
        {app.detail && <p class="app-detail-line">{app.detail}</p>}
        <div class="app-links">
          {app.usage_md && (
            <button type="button" class="link-btn" onClick={stop(() => onDetail('usage'))}>
              使用介绍
            </button>
          )}
          {app.tools?.length > 0 && (
            <button type="button" class="link-btn" onClick={stop(() => onDetail('tools'))}>
              工具 {app.tools.length}
            </button>
          )}
        </div>
        <div class="app-bots">
          <span class="app-bots-label">作用机器人</span>
          <span class="app-bots-value" title={assigned.tip}>
            {assigned.text}
          </span>
          <button
            type="button"
            class="icon-btn"
            title="配置事件投递的机器人范围"
            aria-label="配置事件投递的机器人范围"
            onClick={stop(onBindings)}
          >
            <Icon name="settings" size={14} />
          </button>
        </div>
      </div>
      <div class="app-card-foot" onClick={(event) => event.stopPropagation()}>
        <Toggle
          label="启用"
          checked={enabled}
          disabled={busy}
          onChange={(on) => onAction(on ? 'enable' : 'disable')}
        />
        {busy && <Spinner />}
        <span class="foot-gap" />
        {devTools && (
          <Button
            size="small"
            title="将开发中应用打包为签名 VKP"
            disabled={packing}
            onClick={onPack}
          >
            {packing ? '打包中…' : '打包'}
          </Button>
        )}
        {app.has_settings_ui && (
          <Button
            size="small"
            disabled={app.state !== 'running' || busy}
            title={
              app.state === 'running'
                ? '打开应用设置面板（内容由应用提供）'
                : '应用未运行，无法打开设置面板'
            }
            onClick={onPanel}
          >
            设置
          </Button>
        )}
        <Button
          size="small"
          icon="settings"
          class="meta-btn"
          aria-label="元数据"
          disabled={!devTools}
          title={
            devTools ? '编辑开发元数据（写入 manifest.json）' : '打包应用（VKP）不可编辑元数据'
          }
          onClick={onMeta}
        />
        {enabled && (
          <Button
            size="small"
            icon="refresh"
            class="restart-btn"
            aria-label="重启应用"
            title="重启应用"
            disabled={busy}
            onClick={() => onAction('restart')}
          />
        )}
        {app.origin === 'store' && !app.is_dev && (
          <Button
            size="small"
            kind="danger"
            title="卸载该应用（停止运行、删除分发包、清除来源记录）"
            disabled={busy}
            onClick={() => onConfirm('uninstall')}
          >
            卸载
          </Button>
        )}
        {devTools && (
          <Button
            size="small"
            kind="danger"
            title="移除开发中应用（dev 目录移入回收区，可手动恢复）"
            disabled={busy}
            onClick={() => onConfirm('remove')}
          >
            移除
          </Button>
        )}
      </div>
    </article>
  );
}

function AppDetail({ app, tab, setTab, onClose }) {
  const { toast } = useConsole();
  const tabs = [
    ['intro', '应用介绍'],
    ['usage', '使用说明'],
    ['tools', '工具'],
  ];
  const tools = app.tools ?? [];
  return (
    <Modal title={appName(app)} width={640} onClose={onClose}>
      <div class="app-detail-head">
        <AppIcon app={app} size={68} />
        <div>
          <p>开发者 {app.author || '—'}</p>
          <p>
            v{app.version}{' '}
            <span class="badge">
              {app.is_dev ? '开发中' : app.origin === 'store' ? '商店安装' : '本地安装'}
            </span>{' '}
            <span class="mono">{app.name}</span>
          </p>
        </div>
      </div>
      <div class="tab-bar" role="tablist">
        {tabs.map(([id, label]) => (
          <button
            type="button"
            role="tab"
            key={id}
            class={`tab ${tab === id ? 'active' : ''}`}
            aria-selected={tab === id ? 'true' : 'false'}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === 'intro' && (
        <div class="app-intro">
          <p class="pre-line">{app.description || '该应用未内置应用介绍'}</p>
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
                  {tool.description && <p>{tool.description}</p>}
                  {toolParameters(tool.parameters).map((p) => (
                    <p class="tool-param" key={p.name}>
                      <span class="mono">{p.name}</span>
                      {p.optional && <span class="dim">?</span>}{' '}
                      <span class="tool-type">{p.type}</span> {p.description}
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

// A dialog with one save action posting to the admin API. `request` gives {path, body, done}
// or null when the form refuses (it has said why); a refusal by the program keeps the dialog
// open with its reason, success toasts `done(reply)`, refreshes the overview and closes.
function SaveDialog({ title, onClose, request, children }) {
  const { refreshOverview, toast } = useConsole();
  const [saving, setSaving] = useState(false);
  const save = async () => {
    const call = request();
    if (!call) return;
    setSaving(true);
    try {
      const reply = await apiRequest('POST', call.path, call.body);
      if (reply?.ok) {
        toast('ok', call.done(reply));
        await refreshOverview().catch(() => {});
        onClose();
      } else {
        toast('err', reply?.detail || '保存失败');
      }
    } catch (failure) {
      toast('err', failure.message);
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal
      title={title}
      onClose={onClose}
      footer={
        <>
          <Button kind="ghost" onClick={onClose}>
            取消
          </Button>
          <Button kind="primary" busy={saving} disabled={saving} onClick={save}>
            {saving ? '保存中…' : '保存'}
          </Button>
        </>
      }
    >
      {children}
    </Modal>
  );
}

function BindingEditor({ app, bots, onClose }) {
  const { toast } = useConsole();
  const [all, setAll] = useState(!(app.bots?.length > 0));
  const [ticked, setTicked] = useState(() => new Set(app.bots ?? []));
  const flip = (id) =>
    setTicked((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const request = () => {
    if (!all && ticked.size === 0) {
      toast('err', '请至少勾选一个机器人，或打开「全部机器人」');
      return null;
    }
    const ids = all ? [] : bots.map((b) => b.bot_id).filter((id) => ticked.has(id));
    return {
      path: '/api/apps/bindings',
      body: { app: app.name, bots: ids },
      done: (reply) => `${appName(app)}：${reply.detail || '装配已更新'}`,
    };
  };
  return (
    <SaveDialog title={`作用机器人 · ${appName(app)}`} onClose={onClose} request={request}>
      <div class="toggle-row">
        <Toggle label="全部机器人" checked={all} onChange={setAll} />
        <span>
          <strong>全部机器人</strong>
          <span class="hint">开启后应用接收所有机器人的事件（含后续新建）</span>
        </span>
      </div>
      {!all && (
        <div class="field">
          <span class="field-label">选择装配的机器人</span>
          <span class="field-tip">仅勾选的机器人事件会投递给该应用；应用侧也只看到这些机器人</span>
          <div class="bind-tools">
            <Button size="small" onClick={() => setTicked(new Set(bots.map((b) => b.bot_id)))}>
              全选
            </Button>
            <Button
              size="small"
              onClick={() =>
                setTicked((set) => new Set(bots.map((b) => b.bot_id).filter((id) => !set.has(id))))
              }
            >
              反选
            </Button>
            <Button size="small" onClick={() => setTicked(new Set())}>
              清空
            </Button>
            <span class="hint">
              已选 {bots.filter((b) => ticked.has(b.bot_id)).length}/{bots.length}
            </span>
          </div>
          {bots.length === 0 ? (
            <p class="hint">暂无机器人实例，请先在「机器人」页创建</p>
          ) : (
            bots.map((bot) => (
              <label class="bind-row" key={bot.bot_id}>
                <input
                  type="checkbox"
                  checked={ticked.has(bot.bot_id)}
                  onChange={() => flip(bot.bot_id)}
                />
                <BotAvatar bot={bot} size={24} />
                <span>{bot.nickname || bot.bot_id}</span>
                {bot.nickname && <span class="mono dim">{bot.bot_id}</span>}
              </label>
            ))
          )}
        </div>
      )}
    </SaveDialog>
  );
}

function MetaEditor({ app, onClose }) {
  const { toast } = useConsole();
  const [form, setForm] = useState({
    nickname: app.nickname ?? '',
    author: app.author ?? '',
    description: app.description ?? '',
  });
  const [icon, setIcon] = useState({ path: '', data: '', ext: '', preview: '' });
  const input = useRef(null);
  const set = (partial) => setForm((f) => ({ ...f, ...partial }));

  const choose = async () => {
    if (hasFileDialog) {
      try {
        const path = await openFileDialog({
          multiple: false,
          filters: [{ name: '图片', extensions: iconExtensions }],
        });
        if (typeof path === 'string' && path) setIcon({ path, data: '', ext: '', preview: '' });
      } catch (failure) {
        // a failed dialog changes nothing; a refused file says why
        if (typeof failure === 'string') toast('err', failure);
      }
      return;
    }
    input.current?.click();
  };

  const chosen = (event) => {
    const file = event.currentTarget.files?.[0];
    event.currentTarget.value = '';
    if (!file) return;
    const refusal = iconRefusal(file);
    if (refusal) {
      toast('err', refusal);
      return;
    }
    const ext = file.name.slice(file.name.lastIndexOf('.') + 1).toLowerCase();
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      setIcon({ path: file.name, data: url.slice(url.indexOf(',') + 1), ext, preview: url });
    };
    reader.onerror = () => toast('err', '图标读取失败');
    reader.readAsDataURL(file);
  };

  const request = () => {
    const body = { name: app.name };
    for (const key of ['nickname', 'author', 'description']) {
      const value = form[key].trim();
      if (value) body[key] = value;
    }
    if (icon.data) {
      body.icon_data_b64 = icon.data;
      body.icon_ext = icon.ext;
    } else if (icon.path.trim()) {
      body.icon_path = icon.path.trim();
    }
    return { path: '/api/apps/dev/meta', body, done: () => `${appName(app)} 开发元数据已保存` };
  };

  return (
    <SaveDialog title={`开发元数据 · ${appName(app)}`} onClose={onClose} request={request}>
      <div class="meta-head">
        <AppIcon
          app={{ ...app, nickname: form.nickname, icon: icon.preview || app.icon }}
          size={52}
        />
        <p class="hint">开发中应用：元数据写入 dev/{app.name}/manifest.json，打包时随 VKP 分发</p>
      </div>
      <Field label="应用昵称" tip="卡片与列表展示名；留空显示内部标识">
        <input
          class="input"
          name="nickname"
          maxLength={32}
          placeholder={app.name}
          value={form.nickname}
          onInput={(e) => set({ nickname: e.currentTarget.value })}
        />
      </Field>
      <Field label="作者" tip="应用作者名称，随 VKP 分发">
        <input
          class="input"
          name="author"
          maxLength={32}
          placeholder="例如：velkor-example"
          value={form.author}
          onInput={(e) => set({ author: e.currentTarget.value })}
        />
      </Field>
      <Field label="应用介绍" tip="一句话说明应用功能，展示在卡片上">
        <textarea
          class="input"
          name="description"
          rows={3}
          maxLength={120}
          placeholder="例如：命令路由与流式回复测试应用"
          value={form.description}
          onInput={(e) => set({ description: e.currentTarget.value })}
        />
      </Field>
      <div class="field">
        <span class="field-label">本地图标</span>
        <div class="icon-pick">
          <input
            class="input"
            name="icon"
            readOnly
            placeholder="点击右侧按钮选择图片…"
            value={icon.path}
          />
          <Button onClick={choose}>浏览…</Button>
        </div>
        <span class="field-tip">
          选择本地图片文件，复制到 dev 目录并随 VKP 分发（png/jpg/gif/webp/svg，512KB 上限）
        </span>
        <input
          ref={input}
          class="hidden-input"
          type="file"
          name="icon-file"
          accept="image/png,image/jpeg,image/gif,image/webp,image/svg+xml"
          onChange={chosen}
        />
      </div>
      <p class="hint">
        内部标识：<span class="mono">{app.name}</span> · v{app.version}
      </p>
    </SaveDialog>
  );
}

// The app's own settings page in a sandboxed frame (scripts only: no same-origin access, no
// forms, pop-ups or top navigation). Calls from that frame's window, and from no other, go to
// this app's UI actions; answers go back to that frame only.
function PanelWindow({ app, onClose }) {
  const [mode, setMode] = useState('normal');
  const [doc, setDoc] = useState(null); // {url, blob}
  const [error, setError] = useState('');
  const frame = useRef(null);

  useEffect(() => {
    let closed = false;
    let opened = null;
    (async () => {
      try {
        const reply = await apiRequest('GET', `/api/apps/ui?name=${encodeURIComponent(app.name)}`);
        if (closed) return;
        if (!reply?.ok || typeof reply.html !== 'string') {
          setError(reply?.detail || '面板加载失败');
          return;
        }
        opened = await openPanelDocument(withPanelBridge(reply.html));
        if (closed) closePanelDocument(opened);
        else setDoc(opened);
      } catch (failure) {
        if (!closed) setError(failure?.message ?? String(failure));
      }
    })();

    const onMessage = async (event) => {
      const target = frame.current?.contentWindow;
      if (!target || event.source !== target) return;
      const m = event.data;
      if (!m || typeof m !== 'object' || m.ns !== 'velkor-ui' || typeof m.id !== 'number') return;
      if (typeof m.action !== 'string' || m.action === '') return;
      let answer;
      try {
        const reply = await apiRequest('POST', '/api/apps/ui-call', {
          app: app.name,
          action: m.action,
          data: m.data === undefined ? {} : m.data,
        });
        answer = bridgeAnswer(m.id, reply);
      } catch (failure) {
        answer = { id: m.id, ok: false, error: failure?.message ?? String(failure) };
      }
      if (closed) return;
      target.postMessage({ ns: 'velkor-ui', ...answer }, '*');
    };
    window.addEventListener('message', onMessage);
    return () => {
      closed = true;
      window.removeEventListener('message', onMessage);
      closePanelDocument(opened);
    };
  }, [app.name]);

  // Before paint, like the dialogs' own: an Escape right after the window shows is not missed.
  useLayoutEffect(() => {
    const onKey = (event) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const minimised = mode === 'min';
  return (
    <div
      class={`panel-mask panel-${mode}`}
      onMouseDown={(event) => {
        if (!minimised && event.target === event.currentTarget) onClose();
      }}
    >
      <div class="panel-window" role="dialog" aria-label={`${appName(app)} · 设置`}>
        <header
          class="panel-window-head"
          title={minimised ? '双击还原窗口' : undefined}
          onDblClick={() => minimised && setMode('normal')}
        >
          <AppIcon app={app} size={26} />
          <strong>
            {appName(app)} · 设置{minimised && '（已最小化）'}
          </strong>
          {!minimised && <span class="hint">面板内容由应用提供（沙箱隔离）</span>}
          <span class="foot-gap" />
          {minimised ? (
            <Button size="small" title="还原窗口" onClick={() => setMode('normal')}>
              ❐ 还原
            </Button>
          ) : (
            <>
              <Button
                size="small"
                title="最小化为右下角悬浮条（编辑内容保留）"
                onClick={() => setMode('min')}
              >
                — 最小化
              </Button>
              {mode === 'max' ? (
                <Button size="small" title="还原窗口" onClick={() => setMode('normal')}>
                  ❐ 还原
                </Button>
              ) : (
                <Button
                  size="small"
                  icon="expand"
                  title="最大化窗口"
                  onClick={() => setMode('max')}
                >
                  最大化
                </Button>
              )}
            </>
          )}
          <Button size="small" onClick={onClose}>
            关闭
          </Button>
        </header>
        <div class="panel-window-body">
          {error ? (
            <p class="panel-error">{error}</p>
          ) : doc ? (
            <iframe
              ref={frame}
              class="panel-frame"
              title={`${app.name} 设置面板`}
              sandbox="allow-scripts"
              src={doc.url}
            />
          ) : (
            <p class="panel-loading">
              <Spinner /> 面板加载中…
            </p>
          )}
        </div>
      </div>
    </div>
  );
}
