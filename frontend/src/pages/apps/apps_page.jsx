// The apps page: every loaded app as a card; enable, disable, restart, the bots an app serves,
// its introduction, usage notes and tools, store uninstall, the developer tools (pack, metadata,
// remove) and the app's own settings panel in a sandboxed frame behind the bridge; above them the
// packages the last start-up refused. Each dialog has a file of its own beside this one.
import { useState } from 'preact/hooks';
import { appName, isEnabled } from '../../apps.js';
import { useConsole, usePlatform, useSettings } from '../../context.js';
import { LoadFailed } from '../../load_failed.jsx';
import { postWithToast } from '../../shell.js';
import { Button, ConfirmDialog, ContextMenu, EmptyState } from '../../widgets.jsx';
import { AppCard } from './app_card.jsx';
import { AppDetail } from './app_detail.jsx';
import { BindingEditor } from './binding_editor.jsx';
import { MetaEditor } from './meta_editor.jsx';
import { PanelWindow } from './panel_window.jsx';
import { NoStoreWays, RefusedPackages, refusedPackages } from './refused_packages.jsx';

// What each action of a card posts, and the texts of its outcome (success after the app's name).
const control = '/api/apps/control';
const actions = {
  enable: { path: control, ok: ' 已启用', fail: '操作失败' },
  disable: { path: control, ok: ' 已停用', fail: '操作失败' },
  restart: { path: control, ok: ' 已重启', fail: '操作失败' },
  uninstall: { path: '/api/platform/store/uninstall', ok: ' 已卸载', fail: '卸载失败' },
  remove: { path: '/api/apps/dev/remove', ok: ' 已移除（dev 目录移入回收区）', fail: '移除失败' },
};

export function AppsPage() {
  const { settings } = useSettings();
  const { overview, refreshOverview, setPage, toast, loadErrors } = useConsole();
  // Without a readable overview the page says why instead of counting an empty list.
  const failure = overview ? '' : loadErrors.overview;
  const { platform } = usePlatform();
  const noStore = platform?.configured === false;
  const refused = refusedPackages(overview);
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
    const { path, ok, fail } = actions[action];
    const body = path === control ? { app: app.name, action } : { name: app.name };
    await postWithToast(toast, path, body, { done: `${appName(app)}${ok}`, fail, after: refresh });
    setMark(null);
  };

  const pack = async (app) => {
    setPacking(app.name);
    await postWithToast(
      toast,
      '/api/apps/dev/pack',
      { name: app.name, remove_dev: false },
      {
        done: (reply) => `${appName(app)} 已打包为 ${reply.vkp_path || 'VKP'}`,
        fail: '打包失败',
        after: refresh,
      },
    );
    setPacking(null);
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
            {failure ? '应用列表未能读取' : `${apps.length} 个应用 · ${running} 运行中`}
            {!failure && devMode && devCount > 0 && (
              <span class="accent-text"> · {devCount} 个开发中</span>
            )}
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

      {refused.length > 0 && <RefusedPackages overview={overview} refused={refused} />}

      {failure ? (
        <LoadFailed
          title="应用列表加载失败"
          reason={loadErrors.overview}
          onRetry={refreshOverview}
        />
      ) : apps.length === 0 ? (
        <div class="apps-empty">
          {noStore ? (
            <>
              <EmptyState icon="apps" title="未发现应用" />
              <NoStoreWays overview={overview} />
            </>
          ) : (
            <>
              <EmptyState
                icon="apps"
                title="未发现应用"
                sub="前往应用商店浏览并安装应用，安装后自动加载运行，无需手动操作目录"
              />
              <Button kind="primary" onClick={() => setPage('store')}>
                前往应用商店
              </Button>
            </>
          )}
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
