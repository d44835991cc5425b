// The main window's frame: title bar, navigation rail, hash routing, the shared console state,
// the reaction to the framework's start-up events, the periodic refresh, the stored settings,
// toasts and the global context menu. The pages render inside it; the frame's own views (title
// bar, rail, splash, token gate, toasts) are in frame_chrome.jsx.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ConsoleContext, PlatformContext, SettingsContext } from './context.js';
import {
  PanelAuthError,
  apiRequest,
  invoke,
  isDesktop,
  isStarting,
  listen,
  shellDisconnectedEvent,
} from './shell.js';
import {
  applySettings,
  loadSettings,
  mergeSettings,
  shownScheme,
  storeSettings,
} from './settings.js';
import { ContextMenu } from './widgets.jsx';
import { pageList, renderPage } from './pages/index.jsx';
import {
  Rail,
  Splash,
  TitleBar,
  Toasts,
  TokenGate,
  isTextField,
  menuItems,
} from './frame_chrome.jsx';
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
  // Whether the platform status said that no cloud platform is configured: null until the first
  // status request has ended; a failed request never changes what a reply said.
  const [cloudOff, setCloudOff] = useState(null);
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
      if (alive.current) {
        storePlatform(reply);
        setCloudOff(reply?.configured === false);
      }
      return reply;
    } catch {
      // The last status stays: whether a cloud platform is configured does not change while the
      // program runs, and a stopped program must not make the pages talk of one.
      if (alive.current) setCloudOff((known) => known ?? false);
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

  // A broken event stream of the web shell (the program stopped) is followed by a refresh at once:
  // the pill and the pages say so without waiting for the next periodic one.
  useEffect(() => {
    const lost = () => refreshAll();
    window.addEventListener(shellDisconnectedEvent, lost);
    return () => window.removeEventListener(shellDisconnectedEvent, lost);
  }, [refreshAll]);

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
  // They follow the online state; only a status reply saying that no cloud platform is configured
  // keeps them away (a status request that failed does not).
  const cloudOn = cloudOff === false;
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
