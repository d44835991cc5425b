// The platform page (sign-in and the signed-in account) and the overlays through which the cloud
// platform speaks to the operator: the agreement gate, the announcement pop-up, the update
// banner and the forced-update gate. Platform texts are element text, never HTML. The password
// lives only in this page's state: it is never written to any browser storage or logged.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useConsole, usePlatform } from '../context.js';
import { formatDay } from '../format.js';
import logo from '../logo.png';
import { apiRequest, errorText, invoke, isDesktop, listen, openExternal } from '../shell.js';
import { copyText, UpgradeInstructions, upgradeCommand } from '../upgrade.jsx';
import { Button, Spinner } from '../widgets.jsx';

export const announcementSeenKey = 'velkor.ann.seen';
const updatePollMs = 30_000;

// What the platform and store pages say when the program knows no cloud platform (the status
// reply carries `configured` false); the framework refuses cloud actions with the same text.
export const cloudOffText =
  '未配置云平台，云端功能（平台账号、应用商店、协议与公告）已关闭；如需启用，请设置环境变量 VELKOR_PLATFORM_ENDPOINT（也可在构建时用 -DVELKOR_DEFAULT_PLATFORM_ENDPOINT 指定）后重启程序';

export function PlatformAbsent() {
  return (
    <section class="panel platform-absent">
      <div class="panel-body">
        <p class="platform-absent-text">{cloudOffText}</p>
      </div>
    </section>
  );
}

// The desktop shell can end the program; the web shell and a browser cannot.
function canQuitProgram() {
  return typeof globalThis.__VELKOR_SHELL__?.app?.exit === 'function';
}

function localStore() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// A document date: milliseconds above 10^12, else seconds; year-month-day.
export function paneDate(value) {
  const n = Number(value);
  if (!n) return '—';
  return formatDay(n > 1e12 ? n : n * 1000);
}

// ---- the platform page ----

export function PlatformPage() {
  const { platform } = usePlatform();
  const absent = platform?.configured === false;
  const signedIn = !absent && platform?.logged_in === true;
  let body = <PlatformLoginForm />;
  if (absent) body = <PlatformAbsent />;
  else if (signedIn) body = <PlatformAccountCard username={platform?.username} />;
  return (
    <div class="page page-platform">
      <header class="page-head">
        <div>
          <h2>平台中心</h2>
        </div>
        <span class={`pill ${signedIn ? 'pill-ok' : ''}`}>
          <span class="pill-dot" />
          {absent ? '未配置' : signedIn ? `已登录 ${platform?.username ?? ''}` : '未登录'}
        </span>
      </header>
      {body}
    </div>
  );
}

function PlatformLoginForm() {
  const { toast } = useConsole();
  const { refreshPlatform, platform } = usePlatform();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const first = useRef(null);
  const alive = useRef(true);
  useEffect(() => {
    first.current?.focus();
    return () => (alive.current = false);
  }, []);
  const submit = async () => {
    if (busy) return;
    if (!username.trim() || !password) {
      setError('请输入用户名与密码');
      return;
    }
    setBusy(true);
    setError('');
    try {
      const reply = await apiRequest('POST', '/api/platform/login', { username, password });
      if (reply?.ok) {
        // The frame's periodic refresh may have seen the account signed in first and replaced
        // this form by the account card: the welcome is the frame's, so it shows all the same.
        toast('ok', `欢迎回来，${reply.username || username}`);
        refreshPlatform?.();
        if (alive.current) setPassword('');
      } else if (alive.current) {
        setError(reply?.detail || '登录失败，请检查账号密码后重试');
      }
    } catch (failure) {
      if (alive.current) setError(failure.message);
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  const ucUrl = typeof platform?.uc_url === 'string' ? platform.uc_url : '';
  return (
    <section class="panel platform-login">
      <div class="panel-body">
        <h3>登录平台账号</h3>
        {error && <p class="form-error">{error}</p>}
        <label class="field">
          <span class="field-label">用户名 / 邮箱</span>
          <input
            ref={first}
            class="input"
            name="platform-username"
            autocomplete="username"
            placeholder="在用户中心注册的账号"
            value={username}
            onInput={(e) => setUsername(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span class="field-label">密码</span>
          <input
            class="input"
            type="password"
            name="platform-password"
            autocomplete="current-password"
            placeholder="账号密码"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
            onKeyDown={(e) => e.key === 'Enter' && submit()}
          />
        </label>
        <div class="form-actions">
          <Button kind="primary" busy={busy} disabled={busy} onClick={submit}>
            {busy ? '登录中…' : '登 录'}
          </Button>
          <Button
            kind="ghost"
            disabled={!ucUrl}
            onClick={() => openExternal(ucUrl).catch((failure) => toast('err', failure.message))}
          >
            没有账号？去用户中心注册
          </Button>
        </div>
        <p class="hint">登录后账号凭据由本机框架保管并持久化，不会写入浏览器存储。</p>
      </div>
    </section>
  );
}

function PlatformAccountCard({ username }) {
  return (
    <section class="panel platform-account">
      <header class="panel-head">
        <h3>平台账号</h3>
        <span class="pill pill-ok">
          <span class="pill-dot" />
          已登录
        </span>
      </header>
      <div class="panel-body">
        <p>
          <span class="hint">账号</span> <strong class="account-name">{username || '—'}</strong>
        </p>
        <p class="hint">用户中心与退出登录等账号操作已收纳至「设置 → 运行状态」。</p>
      </div>
    </section>
  );
}

// ---- the agreement gate ----

function AgreementPane({ title, doc }) {
  return (
    <section class="agreement-pane">
      <h4>{title}</h4>
      <p class="hint">
        v{String(doc?.version ?? '')} · 发布于 {paneDate(doc?.published_at)}
      </p>
      <div class="agreement-text">{String(doc?.content ?? '')}</div>
    </section>
  );
}

export function AgreementGate({ forced, onClose }) {
  const [state, setState] = useState('loading');
  const [docs, setDocs] = useState(null);
  const [error, setError] = useState('');
  const [ticked, setTicked] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [footError, setFootError] = useState('');
  const [declined, setDeclined] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  // A gate opened to read again closes on Escape like any dialog; the forced one stays.
  useEffect(() => {
    if (forced) return undefined;
    const onKey = (event) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [forced, onClose]);
  const load = useCallback(async () => {
    setState('loading');
    try {
      const reply = await apiRequest('GET', '/api/platform/agreements');
      if (!alive.current) return;
      if (reply?.ok && reply.agreements) {
        setDocs(reply.agreements);
        setState('ready');
      } else {
        setError(reply?.detail || '云端协议暂不可达，请稍后重试');
        setState('error');
      }
    } catch (failure) {
      if (!alive.current) return;
      setError(failure.message);
      setState('error');
    }
  }, []);
  useEffect(() => {
    load();
  }, [load]);
  const confirm = async () => {
    setConfirming(true);
    setFootError('');
    try {
      const reply = await apiRequest('POST', '/api/platform/agreement/confirm', {
        user_version: docs?.user?.version,
        privacy_version: docs?.privacy?.version,
      });
      if (!alive.current) return;
      if (reply?.ok) {
        onClose();
        return;
      }
      setFootError(reply?.detail || '协议确认失败，请重试');
    } catch (failure) {
      if (alive.current) setFootError(failure.message);
    } finally {
      if (alive.current) setConfirming(false);
    }
  };
  const decline = () => {
    if (canQuitProgram()) {
      globalThis.__VELKOR_SHELL__.app.exit().catch(() => setDeclined(true));
      return;
    }
    setDeclined(true);
  };
  return (
    <div class="gate-mask">
      <div class="gate-card agreement-gate" role="dialog" aria-modal="true">
        {declined ? (
          <div class="decline-view">
            <h3>您已选择不同意协议</h3>
            <p>
              同意《用户协议》和《隐私政策》前，无法继续使用 VelkorBot。
              您可以关闭本页面；下次打开时仍会要求阅读并确认协议。
            </p>
          </div>
        ) : (
          <>
            <header class="gate-head">
              <img class="gate-logo" src={logo} alt="VelkorBot" />
              <h3>使用前请阅读并同意以下协议</h3>
              <p class="hint">
                继续使用 VelkorBot 即表示您接受《用户协议》与《隐私政策》的全部内容
              </p>
            </header>
            <div class="gate-body">
              {state === 'loading' && (
                <p>
                  <Spinner /> 正在拉取协议全文…
                </p>
              )}
              {state === 'error' && (
                <div>
                  <p class="form-error">协议加载失败：{error}</p>
                  <Button onClick={load}>重 试</Button>
                </div>
              )}
              {state === 'ready' && (
                <div class="agreement-panes">
                  <AgreementPane title="用户协议" doc={docs?.user} />
                  <AgreementPane title="隐私政策" doc={docs?.privacy} />
                </div>
              )}
            </div>
            <footer class="gate-foot">
              {footError && <p class="form-error">{footError}</p>}
              <label class="check">
                <input
                  type="checkbox"
                  checked={ticked}
                  disabled={state !== 'ready'}
                  onChange={(e) => setTicked(e.currentTarget.checked)}
                />
                我已阅读并同意《用户协议》和《隐私政策》
              </label>
              <div class="gate-actions">
                <Button kind="ghost" onClick={forced ? decline : onClose}>
                  {forced ? '不同意退出' : '关闭返回'}
                </Button>
                <Button
                  kind="primary"
                  busy={confirming}
                  disabled={state !== 'ready' || !ticked || confirming}
                  onClick={confirm}
                >
                  {confirming ? '确认中…' : '同意并继续'}
                </Button>
              </div>
            </footer>
          </>
        )}
      </div>
    </div>
  );
}

// ---- the announcement ----

function seenMark(announcement) {
  return `${announcement.published_at ?? ''}:${announcement.title}`;
}

function zhDateTime(seconds) {
  const n = Number(seconds);
  if (!n) return '—';
  return new Date(n * 1000).toLocaleString('zh-CN', { hour12: false });
}

export function AnnouncementPopup() {
  const [shown, setShown] = useState(null);
  useEffect(() => {
    let ended = false;
    apiRequest('GET', '/api/platform/announcement')
      .then((reply) => {
        const a = reply?.announcement;
        if (ended || !a || typeof a.title !== 'string' || a.title === '') return;
        if (localStore()?.getItem(announcementSeenKey) === seenMark(a)) return;
        setShown(a);
      })
      .catch(() => {});
    return () => {
      ended = true;
    };
  }, []);
  if (!shown) return null;
  return (
    <div class="gate-mask">
      <div class="gate-card announcement" role="dialog" aria-modal="true">
        <h3>平台公告</h3>
        <h4 class="announcement-title">{shown.title}</h4>
        <div class="announcement-body">{String(shown.content ?? '')}</div>
        <p class="hint">发布于 {zhDateTime(shown.published_at)}</p>
        <Button
          kind="primary"
          onClick={() => {
            localStore()?.setItem(announcementSeenKey, seenMark(shown));
            setShown(null);
          }}
        >
          我知道了
        </Button>
      </div>
    </div>
  );
}

// ---- update notices ----

// The current update notice while the framework is online: at once, then every 30 s.
export function useUpdateNotice(online) {
  const [notice, setNotice] = useState(null);
  useEffect(() => {
    if (online !== true) return undefined;
    let ended = false;
    const poll = () =>
      apiRequest('GET', '/api/platform/update-state')
        .then((reply) => {
          if (ended) return;
          setNotice(reply?.ok ? (reply.update ?? null) : null);
        })
        .catch(() => {});
    poll();
    const timer = setInterval(poll, updatePollMs);
    return () => {
      ended = true;
      clearInterval(timer);
    };
  }, [online]);
  return notice;
}

export async function runOnlineUpdate(url, sha256, onProgress) {
  if (!isDesktop) throw new Error('仅桌面客户端支持在线更新');
  const stop = await listen('update://progress', (payload) => onProgress(payload));
  try {
    await invoke('self_update', { url, sha256 });
  } catch (failure) {
    throw new Error(errorText(failure), { cause: failure });
  } finally {
    stop();
  }
}

// The online update of a notice: its progress, the last failure, and run(notice), which resolves
// with the failure text (empty when the update went through). The frame holds the one runner of
// the console, so an update keeps its progress whatever page is shown; a run asked for while
// one is under way starts nothing and resolves with an empty text.
export function useUpdateRunner() {
  const [progress, setProgress] = useState(null);
  const [error, setError] = useState('');
  const running = useRef(false);
  const run = useCallback(async (notice) => {
    if (running.current) return '';
    running.current = true;
    setError('');
    setProgress({ phase: 'download', done: 0, total: null });
    try {
      await runOnlineUpdate(notice?.url, notice?.sha256 ?? '', setProgress);
      return '';
    } catch (failure) {
      setProgress(null);
      setError(failure.message);
      return failure.message;
    } finally {
      running.current = false;
    }
  }, []);
  return useMemo(() => ({ progress, error, run }), [progress, error, run]);
}

const mib = (n) => (Number(n) / 1048576).toFixed(1);

export function updateProgressText(progress) {
  if (progress?.phase === 'apply') return '下载完成，正在安装…';
  if (progress?.phase === 'restarting') return '安装完成，即将自动重启…';
  if (progress?.total) {
    return `正在下载更新… ${Math.min(100, Math.round((progress.done / progress.total) * 100))}%`;
  }
  return `正在下载更新… ${mib(progress?.done ?? 0)} MB`;
}

export function UpdateProgressBar({ progress }) {
  const fill = useRef(null);
  const downloading = progress?.phase === 'download';
  let percent = 100;
  if (downloading) {
    percent = progress.total
      ? Math.min(100, Math.round((progress.done / progress.total) * 100))
      : 35;
  }
  useEffect(() => {
    fill.current.style.width = `${percent}%`;
  }, [percent]);
  return (
    <div class="update-progress">
      <div class="update-bar">
        <div class="update-fill" ref={fill} />
      </div>
      <span>
        {updateProgressText(progress)}
        {downloading && progress.total
          ? `（${mib(progress.done)} / ${mib(progress.total)} MB）`
          : ''}
      </span>
    </div>
  );
}

// `runner`: the frame's useUpdateRunner().
export function UpdateBanner({ notice, runner, onClose }) {
  const { toast, overview } = useConsole();
  const { progress, run } = runner;
  const update = async () => {
    const failed = await run(notice);
    if (failed) toast('err', `在线更新失败：${failed}`);
  };
  const copy = async () => {
    const version = notice?.version || overview?.framework_version;
    if (await copyText(upgradeCommand(version))) toast('ok', '升级命令已复制，请在宿主机执行');
    else toast('err', '浏览器拦截了自动复制，请到设置 → 运行状态手动选中命令后 Ctrl+C');
  };
  return (
    <div class="update-banner" role="status">
      <span class="pill pill-acc">新版本</span>
      <span>v{String(notice?.version ?? '')} 可用</span>
      <span class="update-notes" title={String(notice?.notes ?? '')}>
        {String(notice?.notes ?? '')}
      </span>
      {progress ? (
        <span class="update-running">{updateProgressText(progress)}</span>
      ) : isDesktop ? (
        <Button kind="primary" size="small" onClick={update}>
          在线更新
        </Button>
      ) : (
        <Button kind="primary" size="small" onClick={copy}>
          复制升级命令
        </Button>
      )}
      <button
        type="button"
        class="update-close"
        title="关闭"
        aria-label="关闭更新提示"
        onClick={onClose}
      >
        ×
      </button>
    </div>
  );
}

// `runner`: the frame's useUpdateRunner().
export function ForcedUpdateGate({ notice, runner }) {
  const { toast } = useConsole();
  const { progress, error, run } = runner;
  const started = useRef(false);
  useEffect(() => {
    if (!isDesktop || started.current) return;
    started.current = true;
    run(notice);
  }, [notice, run]);
  return (
    <div class="gate-mask gate-top">
      <div class="gate-card forced-update" role="dialog" aria-modal="true">
        <img class="gate-logo" src={logo} alt="VelkorBot" />
        <h3>当前版本需强制更新</h3>
        <p>
          {isDesktop
            ? '平台已停止对当前版本的服务支持，正在为你在线更新，完成后程序将自动重启'
            : '平台已停止对当前版本的服务支持。Linux / Web 请在宿主机更换 Docker 镜像，数据卷保留'}
        </p>
        <p class="forced-version">
          新版本 v{String(notice?.version ?? '')}
          {notice?.channel ? ` · 通道 ${notice.channel}` : ''}
        </p>
        {notice?.notes && <p class="update-notes-full">{String(notice.notes)}</p>}
        {isDesktop ? (
          <>
            {progress && <UpdateProgressBar progress={progress} />}
            {error && <p class="form-error">在线更新失败：{error}</p>}
            {(!progress || error) && (
              <div class="gate-actions">
                {error && (
                  <Button kind="primary" onClick={() => run(notice)}>
                    重试在线更新
                  </Button>
                )}
                <Button
                  onClick={() =>
                    openExternal(notice?.url).catch((failure) => toast('err', failure.message))
                  }
                >
                  浏览器下载
                </Button>
              </div>
            )}
          </>
        ) : (
          <UpgradeInstructions version={notice?.version} />
        )}
      </div>
    </div>
  );
}
