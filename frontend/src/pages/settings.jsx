// The settings page: appearance, interface preferences, the framework's running state with the
// version card and the platform account, the confirmed agreements and developer mode.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useConsole, usePlatform, useSettings } from '../context.js';
import { formatDayMinute } from '../format.js';
import { apiRequest, appVersion, hasWindows, invoke, isDesktop, openExternal } from '../shell.js';
import { OutsideText } from '../outside_text.jsx';
import { Button, Icon, Panel, Spinner, StatusPill, TabBar, Toggle } from '../widgets.jsx';
import { UpgradeInstructions } from '../upgrade.jsx';
import { AgreementGate } from './platform.jsx';

const tabs = [
  ['appearance', '外观主题'],
  ['prefs', '界面偏好'],
  ['runtime', '运行状态'],
  ['agreement', '协议与合规'],
  ['developer', '开发者'],
];

const themes = [
  ['dark', '深色', 'moon'],
  ['light', '浅色', 'sun'],
  ['auto', '跟随系统', 'settings'],
];

export const accents = [
  ['indigo', '靛蓝'],
  ['ocean', '海洋'],
  ['sunset', '日落'],
  ['forest', '森林'],
];

const prefRows = [
  ['animations', '启用过渡动画', '页面切换和元素变化的流畅动画效果'],
  ['bgEffects', '显示背景效果', '动态渐变背景和装饰性视觉效果'],
  ['compact', '紧凑模式', '减小界面元素间距，显示更多内容'],
  ['autoRefresh', '自动刷新数据', '定时自动更新统计数据和状态'],
  ['floatWindow', '桌面悬浮球', '屏幕常驻状态悬浮球：机器人/应用运行状态，单击展开快速面板'],
];

export function uptimeText(ms) {
  if (typeof ms !== 'number' || !(ms >= 0)) return '—';
  const m = Math.floor(ms / 60_000);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (m < 60) return `${m} 分钟`;
  if (h < 24) return `${h} 小时 ${m % 60} 分`;
  return `${d} 天 ${h % 24} 时`;
}

export function SettingsPage() {
  const [tab, setTab] = useState('appearance');
  return (
    <div class="page page-settings">
      <header class="page-head">
        <div>
          <h2>设置</h2>
          <p class="page-sub">个性化外观与界面偏好</p>
        </div>
      </header>
      <TabBar tabs={tabs} selected={tab} onSelect={setTab} />
      {tab === 'appearance' && <Appearance />}
      {tab === 'prefs' && <Preferences />}
      {tab === 'runtime' && <RuntimeState />}
      {tab === 'agreement' && <Agreements />}
      {tab === 'developer' && <Developer />}
    </div>
  );
}

function Appearance() {
  const { settings, saveSettings } = useSettings();
  return (
    <Panel>
      <div class="field">
        <span class="field-label">主题模式</span>
        <div class="choice-row">
          {themes.map(([id, label, icon]) => (
            <button
              type="button"
              key={id}
              data-theme-choice={id}
              class={`choice theme-choice ${settings.theme === id ? 'chosen' : ''}`}
              aria-pressed={settings.theme === id ? 'true' : 'false'}
              onClick={() => saveSettings({ theme: id })}
            >
              <Icon name={icon} size={22} />
              <span>{label}</span>
              {settings.theme === id && <Icon name="check" size={14} />}
            </button>
          ))}
        </div>
      </div>
      <div class="field">
        <span class="field-label">强调色</span>
        <span class="field-tip">选择界面的主要色调</span>
        <div class="choice-row">
          {accents.map(([id, label]) => (
            <button
              type="button"
              key={id}
              data-accent-choice={id}
              class={`choice accent-choice accent-${id} ${settings.accent === id ? 'chosen' : ''}`}
              aria-pressed={settings.accent === id ? 'true' : 'false'}
              onClick={() => saveSettings({ accent: id })}
            >
              <span class="swatch" />
              <span>{label}</span>
              {settings.accent === id && <Icon name="check" size={14} />}
            </button>
          ))}
        </div>
      </div>
    </Panel>
  );
}

function PrefRow({ label, description, checked, onChange, field }) {
  return (
    <div class="pref-row" data-pref={field}>
      <div>
        <strong>{label}</strong>
        <p class="hint">{description}</p>
      </div>
      <Toggle label={label} checked={checked} onChange={onChange} />
    </div>
  );
}

function Preferences() {
  const { settings, saveSettings } = useSettings();
  return (
    <Panel>
      {prefRows
        .filter(([field]) => field !== 'floatWindow' || hasWindows)
        .map(([field, label, description]) => (
          <PrefRow
            key={field}
            field={field}
            label={label}
            description={description}
            checked={Boolean(settings.prefs[field])}
            onChange={(value) => {
              saveSettings({ prefs: { [field]: value } });
              if (field === 'floatWindow') invoke('float_show', { show: value }).catch(() => {});
            }}
          />
        ))}
    </Panel>
  );
}

function RuntimeState() {
  const { online, overview } = useConsole();
  const bots = overview?.bots ?? [];
  const apps = overview?.apps ?? [];
  const status =
    online === true
      ? ['ok', '框架运行中']
      : online === false
        ? ['danger', '管理面不可达']
        : ['idle', '状态未知'];
  return (
    <>
      <p class="status-line">
        <span class={`dot dot-${status[0]}`} />
        <span>{status[1]}</span>
        <span class="hint">
          {' · 数据保存在程序目录'}
          {overview?.program_dir && (
            <>
              {' '}
              <OutsideText class="data-dir" text={overview.program_dir} />
            </>
          )}
        </span>
      </p>
      <div class="tiles">
        <Tile label="框架版本" value={overview?.framework_version || '—'} />
        <Tile label="运行时长" value={overview ? uptimeText(overview.uptime_ms) : '—'} />
        {/* Counts the framework could not be asked for are not shown as zeros. */}
        <Tile
          label="在线机器人"
          value={
            overview ? `${bots.filter((b) => b.state === 'running').length} / ${bots.length}` : '—'
          }
        />
        <Tile
          label="运行应用"
          value={
            overview ? `${apps.filter((a) => a.state === 'running').length} / ${apps.length}` : '—'
          }
        />
      </div>
      <VersionCard />
      <AccountCard />
    </>
  );
}

function Tile({ label, value }) {
  return (
    <div class="tile">
      <span class="tile-label">{label}</span>
      <strong class="tile-value">{value}</strong>
    </div>
  );
}

function progressText(progress) {
  if (progress.phase === 'apply') return '正在安装…';
  if (progress.phase === 'restarting') return '安装完成，即将自动重启…';
  if (progress.total)
    return `下载中 ${Math.min(100, Math.round((progress.done / progress.total) * 100))}%`;
  return `下载中 ${(progress.done / 1048576).toFixed(1)} MB`;
}

function VersionCard() {
  const { overview, toast } = useConsole();
  const { platform, updateRunner } = usePlatform();
  const frameworkVersion = overview?.framework_version;
  const cloudOn = platform?.configured !== false;
  const [shellVersion, setShellVersion] = useState('');
  const [notice, setNotice] = useState(null);
  const [checking, setChecking] = useState(false);
  // Whether a check has answered: only then can the card say that this version is the newest.
  const [checked, setChecked] = useState(false);
  const { progress } = updateRunner;
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);

  const check = async () => {
    setChecking(true);
    try {
      const reply = await apiRequest('GET', '/api/platform/update-state');
      if (alive.current) {
        setNotice(reply?.ok ? (reply.update ?? null) : null);
        setChecked(reply?.ok === true);
      }
    } catch (failure) {
      if (alive.current) setChecked(false);
      toast('err', `检查更新失败：${failure.message}`);
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  useEffect(() => {
    (async () => {
      if (isDesktop) {
        try {
          const version = await appVersion();
          if (alive.current) setShellVersion(String(version ?? ''));
        } catch {
          // the framework's version stands in
        }
      }
      // Without a cloud platform there are no update notices to look for.
      if (cloudOn) await check();
    })();
  }, [frameworkVersion, cloudOn]);

  // The frame's runner: one update at a time, its progress kept across pages.
  const update = async () => {
    const failure = await updateRunner.run(notice);
    if (failure) toast('err', `在线更新失败：${failure}`);
  };

  const shown = shellVersion || frameworkVersion || '…';
  const forced = Boolean(notice?.force);
  if (!cloudOn) {
    return (
      <Panel title="版本更新" class="version-card">
        <p class="version-line">
          当前版本 v{shown} <span class="hint">· 未检查更新</span>
        </p>
        <p class="hint cloud-off-updates">
          新版本通过云平台查询，本机未配置云平台，因此无法检查更新。
        </p>
        {!isDesktop && <UpgradeInstructions />}
      </Panel>
    );
  }
  return (
    <Panel title="版本更新" class="version-card">
      <p class="version-line">
        当前版本 v{shown}{' '}
        {!notice && !checking && checked && <span class="ok-text">· 已是最新</span>}
        {notice && (
          <span class={forced ? 'danger-text' : 'accent-text'}>
            · 发现新版本 v{notice.version}
            {forced && '（强制）'}
          </span>
        )}
      </p>
      {notice?.notes && <p class="pre-line">{notice.notes}</p>}
      {isDesktop && notice ? (
        <>
          <Button kind="primary" disabled={progress !== null} onClick={update}>
            {progress ? progressText(progress) : '在线更新'}
          </Button>
          <p class="hint">
            在线更新：自动下载新版本并完成安装，程序自动重启后即升级完成，应用、机器人与数据均不受影响。
            更新失败可重试，或{' '}
            <a
              href={notice.url}
              onClick={(event) => {
                event.preventDefault();
                openExternal(notice.url).catch((f) => toast('err', f.message));
              }}
            >
              浏览器下载
            </a>{' '}
            便携包手动覆盖。
          </p>
        </>
      ) : (
        <Button busy={checking} disabled={checking} onClick={check}>
          {checking ? '检查中…' : '检查更新'}
        </Button>
      )}
      {!isDesktop && <UpgradeInstructions version={notice?.version} />}
    </Panel>
  );
}

function AccountCard() {
  const { setPage, toast } = useConsole();
  const { platform, refreshPlatform } = usePlatform();
  const cloudOn = platform?.configured !== false;
  const [leaving, setLeaving] = useState(false);
  const logout = async () => {
    setLeaving(true);
    try {
      await apiRequest('POST', '/api/platform/logout');
      toast('ok', '已退出平台账号');
      await refreshPlatform();
    } catch (failure) {
      toast('err', failure.message);
    } finally {
      setLeaving(false);
    }
  };
  return (
    <Panel title="平台账号" class="account-card">
      {platform?.logged_in ? (
        <div class="account-row">
          <strong>{platform.username || '—'}</strong>
          <StatusPill tone="ok" label="已登录" />
          <Button
            onClick={() => openExternal(platform.uc_url).catch((f) => toast('err', f.message))}
          >
            打开用户中心
          </Button>
          <Button disabled={leaving} busy={leaving} onClick={logout}>
            {leaving ? '退出中…' : '退出登录'}
          </Button>
        </div>
      ) : !cloudOn ? (
        <div class="account-row">
          <span class="hint">本机未配置云平台，不使用平台账号。</span>
        </div>
      ) : (
        <div class="account-row">
          <span class="hint">当前未登录平台账号</span>
          <Button onClick={() => setPage('platform')}>去登录</Button>
        </div>
      )}
    </Panel>
  );
}

function Agreements() {
  const { platform } = usePlatform();
  const cloudOn = platform?.configured !== false;
  const [status, setStatus] = useState(null);
  const [reading, setReading] = useState(false);
  const [error, setError] = useState('');
  const fetchStatus = async () => {
    try {
      const reply = await apiRequest('GET', '/api/platform/agree-status');
      setStatus(reply);
      setError('');
    } catch (failure) {
      setStatus(null);
      setError(failure.message);
    }
  };
  useEffect(() => {
    fetchStatus();
  }, []);
  const confirmed = status?.confirmed;
  const server = status?.server;
  if (!cloudOn) {
    return (
      <Panel title="协议确认状态" actions={<StatusPill tone="idle" label="无需确认" />}>
        <p class="agreement-off">
          本机未配置云平台：平台的《用户协议》与《隐私政策》只在使用云平台时适用，无需阅读或确认。
        </p>
      </Panel>
    );
  }
  return (
    <Panel
      title="协议确认状态"
      actions={
        status && (
          <StatusPill
            tone={status.needs_confirm ? 'warn' : 'ok'}
            label={status.needs_confirm ? '待确认新版本' : '已确认'}
          />
        )
      }
    >
      <p class="hint">首次启动与协议版本更新时需重新阅读并确认</p>
      {error && <p class="danger-text">协议状态获取失败：{error}</p>}
      {status && !confirmed && (
        <p>尚未在本机确认过协议。下次启动时将弹出协议确认门，也可以现在主动阅读并确认。</p>
      )}
      {confirmed && (
        <dl class="facts">
          <div>
            <dt>用户协议</dt>
            <dd>v{confirmed.user_version}</dd>
          </div>
          <div>
            <dt>隐私政策</dt>
            <dd>v{confirmed.privacy_version}</dd>
          </div>
          <div>
            <dt>确认时间</dt>
            <dd>{formatDayMinute(confirmed.ts)}</dd>
          </div>
          <div>
            <dt>服务端当前版本</dt>
            <dd>
              {server
                ? `用户协议 v${server.user_version} · 隐私政策 v${server.privacy_version}`
                : '暂未同步（实例联网后自动更新）'}
            </dd>
          </div>
        </dl>
      )}
      <Button onClick={() => setReading(true)}>重新阅读协议</Button>
      {reading && (
        <AgreementGate
          forced={false}
          onClose={() => {
            setReading(false);
            fetchStatus();
          }}
        />
      )}
    </Panel>
  );
}

function Developer() {
  const { settings, saveSettings } = useSettings();
  const { toast, overview } = useConsole();
  const devDir = overview?.dev_dir;
  const [syncing, setSyncing] = useState(false);
  const change = async (enabled) => {
    saveSettings({ devMode: enabled });
    setSyncing(true);
    try {
      const reply = await apiRequest('POST', '/api/config/dev-mode', { enabled });
      if (reply?.ok) {
        toast(
          'info',
          reply.detail ||
            (enabled ? '开发者模式已开启（重启框架后生效）' : '开发者模式已关闭（重启框架后生效）'),
        );
      } else {
        toast('err', '保存到后端失败');
      }
    } catch (failure) {
      toast('err', failure.message);
    } finally {
      setSyncing(false);
    }
  };
  return (
    <Panel>
      <PrefRow
        field="devMode"
        label="开发者模式"
        description="开启后可在应用管理页加载开发中的动态库应用（app.*.velkor.so），并支持打包为 VKP"
        checked={Boolean(settings.devMode)}
        onChange={change}
      />
      {syncing && (
        <p class="hint">
          <Spinner /> 正在同步到后端…
        </p>
      )}
      <h4>开发者模式说明</h4>
      <ul class="dev-notes">
        <li>
          · 开发中应用放在程序旁的 dev 目录下，每个应用一个子目录（如
          dev/myapp/app.myapp.velkor.so）
          {devDir && (
            <>
              ：<code class="dev-dir">{devDir}</code>
            </>
          )}
        </li>
        <li>· 支持编辑应用昵称、作者、简介、图标，并生成对应的 manifest.json</li>
        <li>· 可将开发中应用打包为签名 VKP 分发包，打包后不可再编辑元数据</li>
        <li>· 修改开发者模式开关后需要重启框架才能生效</li>
      </ul>
    </Panel>
  );
}
