// The console web shell's transport for the shell's page interface (bridge.js): commands over
// POST /__shell/invoke, events from /__shell/events, the window operations as a browser tab
// does them, panels through /__shell/panel. Only a top-level document of the shell's own
// origins gets the interface. The shell fills in the values in capitals.
const origins = __ORIGINS__;

// The shell answers 401 once the page's token is no longer this run's (the program restarted,
// or the address is old): the page hears of it through this window event, with the text.
const unauthorizedEvent = 'velkor-shell-unauthorized';
function unauthorized(text) {
  window.dispatchEvent(new CustomEvent(unauthorizedEvent, { detail: String(text) }));
}

// The event stream breaks when the program stops: the page hears of it at once through this
// window event, instead of at its next request.
const disconnectedEvent = 'velkor-shell-disconnected';

async function invoke(command, args) {
  let reply;
  try {
    reply = await fetch('/__shell/invoke/' + encodeURIComponent(command), {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args === undefined || args === null ? {} : args),
    });
  } catch (failure) {
    throw '无法连接程序的界面服务';
  }
  if (reply.status === 404) throw '未知命令: ' + command;
  let answer;
  try {
    answer = await reply.json();
  } catch (failure) {
    answer = null;
  }
  if (reply.ok && answer !== null && Object.prototype.hasOwnProperty.call(answer, 'ok')) {
    return answer.ok;
  }
  if (reply.status === 401 && answer !== null && typeof answer.err === 'string') {
    unauthorized(answer.err);
  }
  if (answer !== null && typeof answer.err === 'string') throw answer.err;
  throw 'HTTP ' + reply.status;
}

// An event stream the shell refused is closed by the browser without its status: a request of
// the same kind tells whether the token is the cause.
async function checkAccess() {
  try {
    const reply = await fetch('/__shell/bridge.js', {
      credentials: 'same-origin',
      cache: 'no-store',
    });
    if (reply.status !== 401) return;
    const answer = await reply.json().catch(() => null);
    if (answer !== null && typeof answer.err === 'string') unauthorized(answer.err);
  } catch (failure) {
    // the program is not running: the stream's own retries go on
  }
}

let source = null;
const handlers = new Map();
function listen(event, handler) {
  if (typeof handler !== 'function') return Promise.reject('事件处理函数无效');
  if (source === null) {
    source = new EventSource('/__shell/events');
    source.addEventListener('error', () => {
      window.dispatchEvent(new CustomEvent(disconnectedEvent));
      if (source.readyState === EventSource.CLOSED) checkAccess();
    });
  }
  let set = handlers.get(event);
  if (set === undefined) {
    set = new Set();
    handlers.set(event, set);
    source.addEventListener(event, (message) => {
      let payload;
      try {
        payload = JSON.parse(message.data);
      } catch (failure) {
        return;
      }
      for (const h of Array.from(set)) {
        try {
          h({ event, payload });
        } catch (failure) {
          console.error(failure);
        }
      }
    });
  }
  const entry = (message) => handler(message);
  set.add(entry);
  return Promise.resolve(() => {
    set.delete(entry);
  });
}

// A browser tab's window belongs to the user: actions do nothing (show focuses the tab),
// queries answer what the tab can see.
const tab = {
  show: () => window.focus(),
  close: () => undefined,
  maximize: () => undefined,
  minimize: () => undefined,
  unmaximize: () => undefined,
  toggle_maximize: () => undefined,
  start_dragging: () => undefined,
  set_position: () => undefined,
  is_maximized: () => false,
  is_minimized: () => document.visibilityState === 'hidden',
  is_focused: () => document.hasFocus(),
  is_visible: () => document.visibilityState === 'visible',
  position: () => ({ x: window.screenX, y: window.screenY }),
  size: () => ({ width: window.innerWidth, height: window.innerHeight }),
  current_monitor: () => ({
    name: null,
    position: { x: 0, y: 0 },
    size: { width: window.screen.width, height: window.screen.height },
    scale_factor: window.devicePixelRatio,
  }),
};

async function openPanel(html) {
  const reply = await fetch('/__shell/panel', {
    method: 'POST',
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { 'Content-Type': 'text/html; charset=utf-8' },
    body: html,
  });
  const answer = await reply.json().catch(() => null);
  if (reply.ok && answer !== null && typeof answer.ok === 'string') return answer.ok;
  throw answer !== null && typeof answer.err === 'string' ? answer.err : 'HTTP ' + reply.status;
}

// Frames and other origins never get the interface, and a page gets it once.
function belongsHere() {
  if (window.top !== window.self || !origins.includes(window.location.origin)) return false;
  return !Object.prototype.hasOwnProperty.call(window, '__VELKOR_SHELL__');
}

if (belongsHere()) {
  installShell({
    windows: false, // a browser tab: no window of the program's own to minimise or close
    label: window.location.pathname === '/float.html' ? 'float' : 'main',
    app: __APP__,
    grants: __GRANTS__,
    invoke,
    listen,
    window: tab,
    // Links leave through the program's own opener, which checks them; the console tab itself
    // is never navigated away.
    openUrl: (url) => invoke('open_url_native', { url }),
    openPanel,
    closePanel: (address) => fetch(address, { method: 'DELETE', credentials: 'same-origin' }),
  });
}

// The names in capitals are filled in by the shell (each at its first use, above), so they are
// named only here, at the end.
/* global __ORIGINS__, __APP__, __GRANTS__, installShell */
