// One loaded app on the apps page: state, bots, actions and the developer tools.
import { appName, botsSummary, isEnabled } from '../../apps.js';
import { stateBadge } from '../../bot_rules.js';
import { OutsideText } from '../../outside_text.jsx';
import { Button, Icon, Spinner, StatusPill, Toggle } from '../../widgets.jsx';
import { LoadedAppIcon } from './loaded_app_icon.jsx';

export function AppCard({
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
        <LoadedAppIcon app={app} size={52} />
        <div class="app-card-title">
          <div class="app-card-name">
            <strong>
              <OutsideText text={appName(app)} />
            </strong>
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
            {app.author && (
              <span>
                <OutsideText text={app.author} /> ·{' '}
              </span>
            )}
            <OutsideText class="mono" text={app.name} />
          </div>
        </div>
        <StatusPill tone={badge.tone} label={badge.label} />
      </div>
      <div class="app-card-body">
        {app.description ? (
          <p class="app-desc">
            <OutsideText text={app.description} lines />
          </p>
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
