// The main window's frame: title bar, navigation rail, hash routing, the shared console state,
// the reaction to the framework's start-up events, the periodic refresh, the stored settings,
// toasts and the global context menu. The pages render inside it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ConsoleContext, PlatformContext, SettingsContext } from './context.js';
import {
  PanelAuthError,
  apiRequest,
  hasWindows,
  invoke,
  isDesktop,
  isStarting,
  listen,
  saveWebToken,
  windowCall,
} from './shell.js';
import {
  applySettings,
  loadSettings,
  mergeSettings,
  shownScheme,
  storeSettings,
} from './settings.js';
import { Button, ContextMenu, Icon } from './widgets.jsx';
import { pageList, pageTitle, renderPage } from './pages/index.jsx';
import {
  AgreementGate,
  AnnouncementPopup,
  ForcedUpdateGate,
  UpdateBanner,
  useUpdateNotice,
  useUpdateRunner,
} from './pages/platform.jsx';

const toastLifeMs = 3420;
const refreshPeriodMs = 10_000;
const startupPollMs = 2000;
const startupPollAttempts = 30;
const dayMs = 86_400_000;

function safeLocalStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function pageFromHash(hash) {
  const id = String(hash ?? '')
    .replace(/^#/, '')
    .replace(/^\//, '');
  return pageList.some((p) => p.id === id) ? id : null;
}

function prefersDarkQuery() {
  return window.matchMedia?.('(prefers-color-scheme: dark)');
}

// Local settings with theme handling: stored on every change, applied to the root element.
function useStoredSettings() {
  const [settings, setSettings] = useState(() =>
    loadSettings(safeLocalStorage(), window.location.search),
  );
  const [prefersDark, setPrefersDark] = useState(() => Boolean(prefersDarkQuery()?.matches));
  useEffect(() => {
    storeSettings(safeLocalStorage(), settings);
    applySettings(document.documentElement, settings, prefersDark);
  }, [settings, prefersDark]);
  useEffect(() => {
    if (settings.theme !== 'auto') return undefined;
    const query = prefersDarkQuery();
    if (!query) return undefined;
    const onChange = () => setPrefersDark(query.matches);
    // Nothing listened while another theme was chosen: the system may have changed meanwhile.
    onChange();
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, [settings.theme]);
  const saveSettings = useCallback((partial) => setSettings((s) => mergeSettings(s, partial)), []);
  return { settings, saveSettings, scheme: shownScheme(settings.theme, prefersDark) };
}

// A state whose setter replaces the value only when its JSON text differs from the stored one.
function useStoredReply(initial) {
  const [value, setValue] = useState(initial);
  const text = useRef(JSON.stringify(initial));
  const store = useCallback((next, force) => {
    const nextText = JSON.stringify(next);
    if (!force && nextText === text.current) return;
    text.current = nextText;
    setValue(next);
  }, []);
  return [value, store];
}

export function Frame() {
  const { settings, saveSettings, scheme } = useStoredSettings();
  const [page, setPageState] = useState(() => pageFromHash(window.location.hash) ?? 'dashboard');
  const [toasts, setToasts] = useState([]);
  const [online, setOnline] = useState(null);
  const [panelLocked, setPanelLocked] = useState(false);
  const [overview, storeOverview] = useStoredReply(null);
  const [stats, storeStats] = useStoredReply(null);
  const [dashStats, storeDashStats] = useStoredReply(null);
  const [dashSeries, storeDashSeries] = useStoredReply(null);
  const [recentEvents, storeRecentEvents] = useStoredReply(null);
  const [platform, storePlatform] = useStoredReply(null);
  // Why the last load of the overview, the statistics or the dashboard's figures failed ('' once
  // one succeeds): a page shows it in place of data it could not read.
  const [loadErrors, setLoadErrors] = useState({ overview: '', stats: '', dashboard: '' });
  const noteLoad = useCallback((what, failure) => {
    const text = failure ? String(failure.message ?? failure) : '';
    setLoadErrors((errors) => (errors[what] === text ? errors : { ...errors, [what]: text }));
  }, []);
  const [agreement, setAgreement] = useState({ known: false, needsConfirm: false });
  const [startupError, setStartupError] = useState('');
  const [menu, setMenu] = useState(null);
  const menuId = useRef(0);
  const [bannerClosed, setBannerClosed] = useState(false);

  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const alive = useRef(true);
  const toastId = useRef(0);
  const toastTimers = useRef(new Set());
  const statsWindow = useRef(null);
  useEffect(
    () => () => {
      alive.current = false;
      toastTimers.current.forEach((t) => clearTimeout(t));
    },
    [],
  );

  const toast = useCallback((kind, text) => {
    toastId.current += 1;
    const id = toastId.current;
    setToasts((list) => [...list.slice(-4), { id, kind, text: String(text) }]);
    const timer = setTimeout(() => {
      toastTimers.current.delete(timer);
      if (alive.current) setToasts((list) => list.filter((t) => t.id !== id));
    }, toastLifeMs);
    toastTimers.current.add(timer);
  }, []);

  const setPage = useCallback((id) => {
    setPageState(id);
    if (pageFromHash(window.location.hash) !== id) window.location.hash = `#/${id}`;
  }, []);

  useEffect(() => {
    const onHash = () => {
      const id = pageFromHash(window.location.hash);
      if (id) setPageState(id);
    };
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const refreshOverview = useCallback(async () => {
    try {
      const reply = await apiRequest('GET', '/api/overview');
      if (alive.current) {
        storeOverview(reply);
        noteLoad('overview');
        setPanelLocked(false);
        setOnline(true);
      }
      return reply;
    } catch (failure) {
      if (alive.current) {
        if (failure instanceof PanelAuthError) {
          setPanelLocked(true);
          setOnline(null);
        } else {
          setPanelLocked(false);
          setOnline(isStarting(failure) ? null : false);
          storeOverview(null);
          noteLoad('overview', isStarting(failure) ? null : failure);
        }
      }
      throw failure;
    }
  }, [storeOverview, noteLoad]);

  // The statistics are those of the window chosen on the statistics page (statsWindow): a reply
  // asked for another window, one chosen before, is dropped when it arrives.
  const refreshStats = useCallback(
    async (fromMs, toMs) => {
      const query = fromMs === undefined ? '' : `?from_ms=${fromMs}&to_ms=${toMs ?? Date.now()}`;
      const asked = statsWindow.current;
      try {
        const reply = await apiRequest('GET', `/api/stats${query}`);
        if (alive.current) {
          if (statsWindow.current === asked) {
            storeStats(reply);
            noteLoad('stats');
          }
          setOnline(true);
        }
      } catch (failure) {
        if (!alive.current) return;
        if (failure instanceof PanelAuthError) setPanelLocked(true);
        else {
          setOnline(isStarting(failure) ? null : false);
          if (statsWindow.current === asked) {
            storeStats(null);
            noteLoad('stats', isStarting(failure) ? null : failure);
          }
        }
      }
    },
    [storeStats, noteLoad],
  );

  const refreshPlatform = useCallback(async () => {
    try {
      const reply = await apiRequest('GET', '/api/platform/status');
      if (alive.current) storePlatform(reply);
      return reply;
    } catch {
      // The last status stays: whether a cloud platform is configured does not change while the
      // program runs, and a stopped program must not make the pages talk of one.
      return null;
    }
  }, [storePlatform]);

  const refreshDashboard = useCallback(async () => {
    const from = Date.now() - dayMs;
    try {
      const [s, series, recent] = await Promise.all([
        apiRequest('GET', `/api/stats?from_ms=${from}`),
        apiRequest('GET', `/api/stats/series?bucket_ms=3600000&from_ms=${from}`),
        apiRequest('GET', '/api/events/recent?limit=14'),
      ]);
      if (!alive.current) return;
      storeDashStats(s);
      storeDashSeries(series?.buckets ?? null);
      storeRecentEvents(recent?.rows ?? null);
      noteLoad('dashboard');
    } catch (failure) {
      // the dashboard keeps what it had, and says that it could not load more
      if (alive.current) noteLoad('dashboard', isStarting(failure) ? null : failure);
    }
  }, [storeDashStats, storeDashSeries, storeRecentEvents, noteLoad]);

  const refreshAll = useCallback(async () => {
    // The statistics page, while shown, keeps its window here: {lengthMs}, ending at each refresh
    // (a new object for every choice).
    const win = statsWindow.current;
    const now = Date.now();
    await Promise.allSettled([
      refreshOverview(),
      win ? refreshStats(now - win.lengthMs, now) : refreshStats(),
      refreshPlatform(),
      refreshDashboard(),
    ]);
  }, [refreshOverview, refreshStats, refreshPlatform, refreshDashboard]);

  // Start-up events of the framework (desktop).
  useEffect(() => {
    if (!isDesktop) return undefined;
    let ended = false;
    const stops = [];
    const timers = new Set();
    const keep = (stop) => (ended ? stop() : stops.push(stop));
    const later = (fn, ms) => {
      const t = setTimeout(() => {
        timers.delete(t);
        if (!ended) fn();
      }, ms);
      timers.add(t);
    };
    let pollRun = 0;
    const startPoll = () => {
      pollRun += 1;
      const run = pollRun;
      let attempts = 0;
      const poll = async () => {
        if (ended || run !== pollRun) return;
        attempts += 1;
        let done = false;
        try {
          const reply = await apiRequest('GET', '/api/overview');
          if (ended || run !== pollRun) return;
          storeOverview(reply, true);
          noteLoad('overview');
          setOnline(true);
          done = !(reply?.apps ?? []).some((app) => app.state === 'starting');
        } catch {
          // the next attempt follows
        }
        if (!done && attempts < startupPollAttempts) later(poll, startupPollMs);
      };
      later(poll, startupPollMs);
    };
    listen('fw-ready', () => {
      if (ended) return;
      setStartupError('');
      refreshAll();
      // Only a choice made in this browser goes to the program: a browser that never chose must
      // not replace the stored one with its default.
      const { floatWindow } = settingsRef.current.prefs;
      if (typeof floatWindow === 'boolean')
        invoke('float_show', { show: floatWindow }).catch(() => {});
      startPoll();
    }).then(keep);
    listen('bots-ready', () => ended || refreshAll()).then(keep);
    listen('apps-ready', () => ended || refreshAll()).then(keep);
    // Start-up can fail for good (the framework state never comes); the splash then says why
    // instead of waiting for ever.
    listen('fw-error', (payload) => {
      if (!ended) setStartupError(String(payload ?? ''));
    }).then(keep);
    return () => {
      ended = true;
      stops.splice(0).forEach((stop) => stop());
      timers.forEach((t) => clearTimeout(t));
    };
  }, [refreshAll, storeOverview, noteLoad]);

  // Periodic refresh: at once, then every 10 s while autoRefresh is on.
  useEffect(() => {
    refreshAll();
    if (!settings.prefs.autoRefresh) return undefined;
    const timer = setInterval(refreshAll, refreshPeriodMs);
    return () => clearInterval(timer);
  }, [settings.prefs.autoRefresh, refreshAll]);

  // Agreement status follows `online`.
  useEffect(() => {
    if (online === false) {
      setAgreement({ known: true, needsConfirm: false });
      return undefined;
    }
    if (online !== true) return undefined;
    let ended = false;
    apiRequest('GET', '/api/platform/agree-status')
      .then((reply) => {
        if (!ended) {
          setAgreement({
            known: true,
            needsConfirm: reply?.ok === true && reply?.needs_confirm === true,
          });
        }
      })
      .catch(() => ended || setAgreement({ known: true, needsConfirm: false }));
    return () => {
      ended = true;
    };
  }, [online]);

  // First-run jump: once per page load, to the setup page when no bot is configured.
  const jumped = useRef(false);
  useEffect(() => {
    if (jumped.current || online !== true || !overview) return;
    if (Array.isArray(overview.bots) && overview.bots.length === 0) {
      jumped.current = true;
      setPage('setup');
    }
  }, [online, overview, setPage]);

  // The online update belongs to the frame: the banner and the settings page are drawn anew with
  // every page, the update's progress stays.
  const updateRunner = useUpdateRunner();
  // Three contexts: a change re-renders only the components that read the changed one.
  const settingsContext = useMemo(() => ({ settings, saveSettings }), [settings, saveSettings]);
  const consoleContext = useMemo(
    () => ({
      page,
      setPage,
      toasts,
      toast,
      online,
      setOnline,
      panelLocked,
      overview,
      refreshOverview,
      stats,
      refreshStats,
      dashStats,
      dashSeries,
      recentEvents,
      refreshAll,
      statsWindow,
      loadErrors,
    }),
    [
      page,
      setPage,
      toasts,
      toast,
      online,
      panelLocked,
      overview,
      refreshOverview,
      stats,
      refreshStats,
      dashStats,
      dashSeries,
      recentEvents,
      refreshAll,
      loadErrors,
    ],
  );
  const platformContext = useMemo(
    () => ({ platform, refreshPlatform, agreement, updateRunner }),
    [platform, refreshPlatform, agreement, updateRunner],
  );
  // The page's element stays the same while the page does, so that the frame's own changes
  // (the context menu, the banner, contexts the page does not read) do not render it again.
  const shownPage = useMemo(() => renderPage(page), [page]);

  const fullView = !(isDesktop === false && panelLocked) && online !== null && agreement.known;

  // Keys and the global context menu (full view only).
  useEffect(() => {
    if (!fullView) return undefined;
    const onKey = (event) => {
      if (event.key === 'F5' || (event.ctrlKey && (event.key === 'r' || event.key === 'R'))) {
        event.preventDefault();
        window.location.reload();
      }
    };
    const onMenu = (event) => {
      if (event.defaultPrevented) return;
      event.preventDefault();
      menuId.current += 1;
      const id = menuId.current;
      const { target } = event;
      setMenu({ id, x: event.clientX, y: event.clientY, target, clipboard: null });
      // On a text field, "粘贴" waits for the clipboard's text (refused: it stays disabled).
      if (isTextField(target)) {
        Promise.resolve()
          .then(() => navigator.clipboard.readText())
          .then(
            (text) => setMenu((m) => (m?.id === id ? { ...m, clipboard: String(text) } : m)),
            () => {},
          );
      }
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('contextmenu', onMenu);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('contextmenu', onMenu);
    };
  }, [fullView]);

  // Platform notices: a forced update covers everything (and keeps the announcement away); the
  // agreement gate comes next; a notice that is not forced is a banner above the page.
  // Without a configured cloud platform (the status says so) no notice is asked for or shown.
  const cloudOn = platform !== null && platform.configured !== false;
  const notice = useUpdateNotice(cloudOn ? online : null);
  const forcedUpdate = notice?.force === true;
  const closeAgreement = useCallback(() => setAgreement({ known: true, needsConfirm: false }), []);

  let body;
  if (!isDesktop && panelLocked) body = <TokenGate />;
  else if (!fullView) body = <Splash error={startupError} />;
  else {
    body = (
      <div class="workspace">
        <Rail page={page} setPage={setPage} overview={overview} />
        <main class="page-area" key={page}>
          {notice && !forcedUpdate && !bannerClosed && (
            <UpdateBanner
              notice={notice}
              runner={updateRunner}
              onClose={() => setBannerClosed(true)}
            />
          )}
          {shownPage}
        </main>
      </div>
    );
  }

  return (
    <SettingsContext.Provider value={settingsContext}>
      <ConsoleContext.Provider value={consoleContext}>
        <PlatformContext.Provider value={platformContext}>
          <div class="app">
            <TitleBar
              page={page}
              online={online}
              panelLocked={panelLocked}
              overview={overview}
              scheme={scheme}
              saveSettings={saveSettings}
            />
            {body}
            {fullView && !forcedUpdate && cloudOn && <AnnouncementPopup />}
            {fullView && agreement.needsConfirm && (
              <AgreementGate forced onClose={closeAgreement} />
            )}
            {fullView && forcedUpdate && <ForcedUpdateGate notice={notice} runner={updateRunner} />}
            {fullView && menu && (
              <ContextMenu
                x={menu.x}
                y={menu.y}
                items={menuItems(menu, refreshAll)}
                onClose={() => setMenu(null)}
              />
            )}
            <Toasts toasts={toasts} />
          </div>
        </PlatformContext.Provider>
      </ConsoleContext.Provider>
    </SettingsContext.Provider>
  );
}

function isTextField(target) {
  return (
    target instanceof HTMLTextAreaElement ||
    (target instanceof HTMLInputElement &&
      /^(text|search|url|email|tel|number|password)?$/.test(target.type))
  );
}

// `menu`: {target, clipboard}, the clipboard's text once read (null before).
function menuItems({ target, clipboard }, refreshAll) {
  if (isTextField(target)) {
    const selected = (target.selectionEnd ?? 0) > (target.selectionStart ?? 0);
    return [
      {
        label: '剪切',
        hint: 'Ctrl+X',
        disabled: !selected,
        action: () => document.execCommand('cut'),
      },
      {
        label: '复制',
        hint: 'Ctrl+C',
        disabled: !selected,
        action: () => document.execCommand('copy'),
      },
      {
        label: '粘贴',
        hint: 'Ctrl+V',
        disabled: clipboard === null,
        action: () => {
          target.focus();
          target.setRangeText(
            clipboard,
            target.selectionStart ?? 0,
            target.selectionEnd ?? 0,
            'end',
          );
          target.dispatchEvent(new Event('input', { bubbles: true }));
        },
      },
      'divider',
      { label: '全选', action: () => target.select() },
    ];
  }
  const selection = String(window.getSelection?.() ?? '');
  return [
    {
      label: '复制',
      hint: 'Ctrl+C',
      disabled: !selection,
      action: () => document.execCommand('copy'),
    },
    { label: '刷新数据', action: () => refreshAll() },
    'divider',
    { label: '重新加载界面', hint: 'Ctrl+R', action: () => window.location.reload() },
  ];
}

function TitleBar({ page, online, panelLocked, overview, scheme, saveSettings }) {
  const [maximized, setMaximized] = useState(false);
  let chip;
  if (panelLocked) chip = ['warn', '待解锁'];
  else if (online === true) chip = ['ok', '运行中'];
  else if (online === false) chip = ['danger', '异常'];
  else chip = ['idle', '启动中'];
  return (
    <header class="title-bar">
      <div class="tb-left">
        <span class="brand">VelkorBot</span>
        <span class="tb-sep">/</span>
        <span class="tb-page">{pageTitle(page)}</span>
      </div>
      <div
        class="tb-drag"
        data-shell-drag-region=""
        onMouseDown={() => windowCall('start_dragging').catch(() => {})}
      />
      <div class="tb-right">
        <span class="conn-chip" title={panelLocked ? '需要访问令牌' : '框架运行状态'}>
          <span class={`dot dot-${chip[0]}`} />
          <span class="conn-word">{chip[1]}</span>
          {overview && (
            <span class="conn-version">v{String(overview.framework_version ?? '')}</span>
          )}
        </span>
        <button
          type="button"
          class="tb-btn theme-btn"
          title={scheme === 'dark' ? '切换浅色' : '切换深色'}
          aria-label={scheme === 'dark' ? '切换浅色' : '切换深色'}
          onClick={() => saveSettings({ theme: scheme === 'dark' ? 'light' : 'dark' })}
        >
          <Icon name={scheme === 'dark' ? 'sun' : 'moon'} size={16} />
        </button>
        {hasWindows && (
          <>
            <button
              type="button"
              class="tb-btn"
              title="最小化"
              aria-label="最小化"
              onClick={() => windowCall('minimize').catch(() => {})}
            >
              <Icon name="min" size={14} />
            </button>
            <button
              type="button"
              class="tb-btn"
              title={maximized ? '还原' : '最大化'}
              aria-label={maximized ? '还原' : '最大化'}
              onClick={async () => {
                try {
                  await windowCall('toggle_maximize');
                  setMaximized(Boolean(await windowCall('is_maximized')));
                } catch {
                  // the window keeps what it shows
                }
              }}
            >
              <Icon name="max" size={14} />
            </button>
            <button
              type="button"
              class="tb-btn tb-close"
              title="关闭"
              aria-label="关闭"
              onClick={() => windowCall('close').catch(() => {})}
            >
              <Icon name="close" size={14} />
            </button>
          </>
        )}
      </div>
    </header>
  );
}

function Rail({ page, setPage, overview }) {
  const botRunning = (overview?.bots ?? []).some((b) => b.state === 'running');
  const appRunning = (overview?.apps ?? []).some((a) => a.state === 'running');
  const button = (p) => (
    <button
      type="button"
      key={p.id}
      class={`rail-btn ${p.id === page ? 'active' : ''}`}
      title={p.title}
      aria-label={p.title}
      data-page={p.id}
      onClick={() => setPage(p.id)}
    >
      <Icon name={p.id} />
      <span class="rail-label">{p.title}</span>
      {((p.id === 'bots' && botRunning) || (p.id === 'apps' && appRunning)) && (
        <span class="live-dot" />
      )}
    </button>
  );
  return (
    <nav class="rail">
      <div class="rail-upper">{pageList.filter((p) => p.rail === 'upper').map(button)}</div>
      <div class="rail-foot">{pageList.filter((p) => p.rail === 'foot').map(button)}</div>
    </nav>
  );
}

function Splash({ error }) {
  return (
    <div class="splash">
      <div class="splash-mark">V</div>
      <div class="splash-name">VelkorBot</div>
      <div class="splash-text">正在初始化...</div>
      {error && <div class="splash-error">{error}</div>}
    </div>
  );
}

function Toasts({ toasts }) {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} data-toast-id={t.id}>
          {t.text}
        </div>
      ))}
    </div>
  );
}

// Browser mode: the server wants an access token.
function TokenGate() {
  const [issued, setIssued] = useState(null);
  const [entry, setEntry] = useState('');
  const [remember, setRemember] = useState(true);
  const [message, setMessage] = useState('');
  useEffect(() => {
    let ended = false;
    apiRequest('GET', '/api/panel/bootstrap')
      .then((reply) => {
        if (!ended && reply && typeof reply.token === 'string' && reply.token)
          setIssued(reply.token);
      })
      .catch(() => {});
    return () => {
      ended = true;
    };
  }, []);
  const save = () => {
    const token = (issued ?? entry).trim();
    if (!token) {
      setMessage('请粘贴容器日志里的访问令牌');
      return;
    }
    saveWebToken(token, remember);
    window.location.reload();
  };
  return (
    <div class="token-gate">
      <h2>{issued ? '保存访问令牌' : '输入访问令牌'}</h2>
      {issued ? (
        <input class="input token-input" readOnly value={issued} />
      ) : (
        <input
          class="input token-input"
          type="password"
          autocomplete="off"
          value={entry}
          onInput={(e) => setEntry(e.currentTarget.value)}
        />
      )}
      <label class="check">
        <input
          type="checkbox"
          checked={remember}
          onChange={(e) => setRemember(e.currentTarget.checked)}
        />
        记住本机（写入浏览器 localStorage，仅此设备）
      </label>
      {message && <p class="gate-message">{message}</p>}
      <Button kind="primary" onClick={save}>
        {issued ? '保存访问令牌' : '输入访问令牌'}
      </Button>
    </div>
  );
}
