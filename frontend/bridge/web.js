// The console web shell's transport for the shell's page interface (bridge.js): commands over
// POST /__shell/invoke, events from /__shell/events, the window operations as a browser tab
// does them, panels through /__shell/panel. Only a top-level document of the shell's own
// origins gets the interface. The shell fills in the values in capitals.
const origins = __ORIGINS__;

// The shell answers 401 once the page's session no longer holds (the program restarted, another
// page changed the cookies of 127.0.0.1, or the address is old): the page hears of it through
// this window event, with the shell's text, which says what is likely.
const unauthorizedEvent = 'velkor-shell-unauthorized';
function unauthorized(text) {
  window.dispatchEvent(new CustomEvent(unauthorizedEvent, { detail: String(text) }));
}

// The event stream breaks when the program stops: the page hears of it at once through this
// window event, instead of at its next request, and through the other one when the stream is
// open again.
const disconnectedEvent = 'velkor-shell-disconnected';
const connectedEvent = 'velkor-shell-connected';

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

// ---- the event stream, one for all tabs of the console ----
//
// A browser keeps at most six connections open to one host and port, and an event stream holds
// one of them while it is open: with a stream in each tab, the sixth tab of a console would never
// load. So the tabs of one console (one origin, which carries the port) share one stream. The
// tab that holds the console's Web Lock opens it and passes each event, and each change of the
// stream's state, to the other tabs over a BroadcastChannel of the same name; when that tab goes,
// its lock passes to a waiting tab, which opens the stream anew.
// A stream hears only the events it is told of: each tab tells the holder which ones its
// listeners want, and listen resolves once the holder hears the event. The program replays its
// start-up outcome (fw-ready or fw-error) to each new stream; the holder replays the last one it
// passed on to each tab that asks for events, and each tab to its listeners that come later.
// Messages on the channel:
//   {kind: 'holder'}                     a tab took the lock: tell it your events again
//   {kind: 'want', tab, events}          a tab's events; the holder answers with 'hears'
//   {kind: 'hears', events}              every event the holder's stream hears
//   {kind: 'outcome', to, event, data}   the start-up outcome for a tab that asked for events
//   {kind: 'event', event, data}         an event of the stream (data: its JSON text)
//   {kind: 'state', open}                the stream opened, or broke
const streamName = 'velkor-shell-events ' + window.location.origin;
const tabId = String(Math.random()).slice(2) + '.' + Date.now();

const listeners = shellListeners(); // this tab's
let lastOutcome = null; // {event, data}: the last start-up outcome passed on
let channel = null; // null until the first listen, and where tabs cannot share a stream
let source = null; // the stream, while this tab holds it
let streamClosed = false; // this tab's stream closed for good: it does not hold one again
const heard = new Set(); // the events this tab's stream hears, while it holds it
const holderHears = new Set(); // the events the holder said it hears, while another tab holds it
let holderOpen = false; // the stream another tab holds is open, as it last said
const waiting = new Map(); // event -> the listens that wait until the stream hears it

function post(message) {
  if (channel !== null) channel.postMessage(message);
}

// Hands one event of the stream to this tab's listeners.
function deliver(event, data) {
  let payload;
  try {
    payload = JSON.parse(data);
  } catch (failure) {
    return;
  }
  if (startupOutcomeEvents.includes(event)) lastOutcome = { event, data };
  listeners.deliver(event, payload);
}

function streamState(open) {
  window.dispatchEvent(new CustomEvent(open ? connectedEvent : disconnectedEvent));
}

function heardNow(event) {
  const resolves = waiting.get(event);
  if (resolves === undefined) return;
  waiting.delete(event);
  for (const resolve of resolves) resolve();
}

// The holder's stream hears `event` from now on, and passes it on to the other tabs.
function hear(event) {
  if (heard.has(event)) return;
  heard.add(event);
  source.addEventListener(event, (message) => {
    deliver(event, message.data);
    post({ kind: 'event', event, data: message.data });
  });
  heardNow(event);
}

// This tab holds the stream until the tab goes, or until the stream closes for good: then
// `release` gives the lock back to the tabs waiting for it, and this tab's listens no longer
// wait for a stream (as on a stream of its own that closed).
function hold(release) {
  const stream = new EventSource('/__shell/events');
  source = stream;
  stream.addEventListener('open', () => {
    streamState(true);
    post({ kind: 'state', open: true });
  });
  stream.addEventListener('error', () => {
    streamState(false);
    post({ kind: 'state', open: false });
    if (stream.readyState !== EventSource.CLOSED) return;
    // Refused (the token no longer holds), or answered with something that is not a stream.
    source = null;
    streamClosed = true;
    heard.clear();
    for (const event of Array.from(waiting.keys())) heardNow(event);
    release();
    checkAccess();
  });
  for (const event of [...startupOutcomeEvents, ...listeners.events()]) hear(event);
  post({ kind: 'holder' });
}

function onMessage(message) {
  const data = message.data;
  if (data === null || typeof data !== 'object') return;
  if (data.kind === 'holder') {
    holderHears.clear();
    holderOpen = false;
    const events = listeners.events();
    if (events.length > 0) post({ kind: 'want', tab: tabId, events });
  } else if (data.kind === 'want' && source !== null) {
    for (const event of data.events) hear(String(event));
    post({ kind: 'hears', events: [...heard] });
    if (lastOutcome !== null) post({ kind: 'outcome', to: data.tab, ...lastOutcome });
  } else if (data.kind === 'hears' && source === null) {
    const ours = listeners.events();
    let oursAdded = false;
    for (const event of data.events) {
      if (!holderHears.has(event) && ours.includes(event)) oursAdded = true;
      holderHears.add(event);
      heardNow(event);
    }
    // The holder's open stream passes on an event of this tab's only from now (a tab that took
    // the stream over hears what the others want once they say so): the pages ask for what came
    // before, as after a stream that came back.
    if (oursAdded && holderOpen) streamState(true);
  } else if (data.kind === 'outcome' && data.to === tabId) {
    if (!listeners.delivered(data.event)) deliver(data.event, data.data);
  } else if (data.kind === 'event' && source === null) {
    deliver(data.event, data.data);
  } else if (data.kind === 'state' && source === null) {
    holderOpen = data.open === true;
    streamState(holderOpen);
  }
}

// At the first listen: this tab joins the console's tabs and waits for its turn to hold the
// stream. A browser without Web Locks or BroadcastChannel gives each tab a stream of its own.
function join() {
  const locks = typeof navigator === 'object' ? navigator.locks : undefined;
  if (typeof BroadcastChannel !== 'function' || typeof locks?.request !== 'function') {
    hold(() => undefined);
    return;
  }
  channel = new BroadcastChannel(streamName);
  channel.addEventListener('message', onMessage);
  locks
    .request(streamName, () => new Promise((release) => hold(release)))
    .catch((failure) => console.error(failure));
}

// Resolves once the stream hears `event`: at once on the holder, else when the holder says so.
function heardByStream(event) {
  if (streamClosed || (source !== null ? heard.has(event) : holderHears.has(event))) {
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    let resolves = waiting.get(event);
    if (resolves === undefined) {
      resolves = [];
      waiting.set(event, resolves);
    }
    resolves.push(resolve);
    if (source !== null) hear(event);
    else post({ kind: 'want', tab: tabId, events: [event] });
  });
}

let joined = false;
function listen(event, handler) {
  if (typeof handler !== 'function') return Promise.reject('事件处理函数无效');
  const name = String(event);
  const stop = listeners.add(name, handler);
  if (!joined) {
    joined = true;
    join();
  }
  return heardByStream(name).then(() => stop);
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
/* global __ORIGINS__, __APP__, __GRANTS__, installShell, startupOutcomeEvents, shellListeners */
