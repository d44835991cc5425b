// The pages' way to the program. A shell that serves the pages defines its global object before
// any page script runs; the pages run in desktop mode exactly when it exists. Without it (an
// ordinary browser talking to a web panel server) the pages run in browser mode and speak HTTP.
const shell = globalThis.__VELKOR_SHELL__;

export const isDesktop = shell !== undefined;

// Whether the pages live in windows of the program's own (the desktop shell says so) that they
// minimise, maximise and close. The web shell's pages are browser tabs: they have the shell
// object but no such window, nor a float window.
export const hasWindows = shell?.windows === true;

// The text of a failure, whether a command's error text or a thrown Error.
export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// The message inside an error text: when the text holds a JSON object from its first "{" on,
// that object's error.message or message; otherwise the whole text.
export function messageOf(text) {
  const at = text.indexOf('{');
  if (at >= 0) {
    try {
      const value = JSON.parse(text.slice(at));
      if (value && typeof value === 'object') {
        if (value.error && typeof value.error === 'object' && value.error.message != null) {
          return String(value.error.message);
        }
        if (value.message != null) return String(value.message);
      }
    } catch {
      // not JSON: the whole text
    }
  }
  return text;
}

// True for the answer the framework gives while it is still starting.
export function isStarting(failure) {
  return errorText(failure).includes('启动中');
}

// The web panel server refused the request for lack of a valid access token (browser mode).
export class PanelAuthError extends Error {
  constructor(message) {
    super(message);
    this.name = 'PanelAuthError';
  }
}

// ---- a console whose access token no longer holds ----

// The web shell tells the page (through its shell object's window event) when it refuses the
// page's token: the program was restarted, or the address is old. Every call would fail from
// then on, so the page says it once, over everything, with the shell's text, which says where
// the new address is.
let sessionEndedShown = false;

function showSessionEnded(text) {
  if (sessionEndedShown || typeof document === 'undefined') return;
  sessionEndedShown = true;
  const mask = document.createElement('div');
  mask.className = 'modal-mask';
  mask.setAttribute('role', 'alertdialog');
  mask.setAttribute('aria-labelledby', 'session-ended-title');
  const box = document.createElement('div');
  box.className = 'modal session-ended';
  const head = document.createElement('div');
  head.className = 'modal-head';
  const title = document.createElement('h3');
  title.id = 'session-ended-title';
  title.textContent = '控制台已失效';
  head.append(title);
  const body = document.createElement('div');
  body.className = 'modal-body';
  const message = document.createElement('p');
  message.textContent = text;
  body.append(message);
  box.append(head, body);
  mask.append(box);
  document.body.append(mask);
}

// The window events by which the console web shell says that its event stream broke (the
// program stopped, or the connection to it was lost) and that it is open again.
export const shellDisconnectedEvent = 'velkor-shell-disconnected';
export const shellConnectedEvent = 'velkor-shell-connected';

if (shell !== undefined && typeof window !== 'undefined') {
  window.addEventListener('velkor-shell-unauthorized', (event) =>
    showSessionEnded(String(event.detail)),
  );
}

// Calls a native command; resolves with its result, rejects with its error text.
export function invoke(command, args) {
  if (!shell) return Promise.reject('没有可用的界面外壳');
  return shell.invoke(command, args);
}

// Calls `handler` with the payload of every `event`; resolves with the function that stops it.
export function listen(event, handler) {
  if (!shell) return Promise.resolve(() => {});
  return shell.listen(event, (message) => handler(message.payload));
}

// The page's own window (desktop): show, minimize, toggle_maximize, is_maximized, close,
// start_dragging, set_position, current_monitor.
export function windowCall(operation, ...args) {
  const call = shell?.window?.[operation];
  if (typeof call !== 'function') return Promise.reject(`窗口操作不可用: ${operation}`);
  return call(...args);
}

// ---- browser mode: the access token ----

const tokenSessionKey = 'velkor-console.web-token';
const tokenLocalKey = 'velkor-console.web-token.perm';
const tokenCookie = 'velkor_panel';

function readCookie(name) {
  for (const part of document.cookie.split(';')) {
    const [key, ...rest] = part.trim().split('=');
    if (key === name) return decodeURIComponent(rest.join('='));
  }
  return '';
}

function writeCookie(token) {
  document.cookie = `${tokenCookie}=${encodeURIComponent(token)}; path=/; max-age=2592000; samesite=lax`;
}

function safeStorage(kind) {
  try {
    return kind === 'local' ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

// At load: a `token` query parameter is kept and taken out of the address bar; without one the
// token comes from session storage, then local storage, then the cookie.
function loadWebToken() {
  if (isDesktop) return '';
  const url = new URL(window.location.href);
  const given = url.searchParams.get('token');
  if (given) {
    safeStorage('session')?.setItem(tokenSessionKey, given);
    safeStorage('local')?.setItem(tokenLocalKey, given);
    writeCookie(given);
    url.searchParams.delete('token');
    window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
    return given;
  }
  return (
    safeStorage('session')?.getItem(tokenSessionKey) ||
    safeStorage('local')?.getItem(tokenLocalKey) ||
    readCookie(tokenCookie) ||
    ''
  );
}

let webToken = loadWebToken();

export function currentWebToken() {
  return webToken;
}

// Saves a token the user entered; `remember` also keeps it in local storage.
export function saveWebToken(token, remember) {
  webToken = token.trim();
  safeStorage('session')?.setItem(tokenSessionKey, webToken);
  writeCookie(webToken);
  if (remember) safeStorage('local')?.setItem(tokenLocalKey, webToken);
  else safeStorage('local')?.removeItem(tokenLocalKey);
}

// ---- requests ----

async function desktopRequest(method, path, body) {
  let text;
  try {
    text = await invoke('fw_request', {
      method,
      path,
      body: body === undefined ? null : JSON.stringify(body),
    });
    return JSON.parse(text);
  } catch (failure) {
    throw new Error(messageOf(errorText(failure)), { cause: failure });
  }
}

async function browserRequest(method, path, body) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (webToken) headers['X-Panel-Token'] = webToken;
  let reply;
  try {
    reply = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
    });
  } catch {
    throw new Error('无法连接框架 Web 服务（进程未运行或网络不可达）');
  }
  const text = await reply.text();
  if (reply.status === 401) {
    throw new PanelAuthError((text && messageOf(text)) || '需要访问令牌才能打开 Web 管理面');
  }
  if (!reply.ok) throw new Error((text && messageOf(text)) || `HTTP ${reply.status}`);
  try {
    return JSON.parse(text);
  } catch {
    throw new Error(`响应解析失败: ${text.slice(0, 120)}`);
  }
}

// The one request helper of all pages. Resolves with the parsed reply (a reply with ok false
// included); rejects with an Error whose message is the failure's own text.
export function apiRequest(method, path, body) {
  return isDesktop ? desktopRequest(method, path, body) : browserRequest(method, path, body);
}

// Posts `body` to `path` and tells the outcome with `toast`: a reply with ok true shows `done`
// (a text, or a function of the reply giving it) and then waits for after(reply); a refusal shows
// the reply's detail, else `fail`; a request that fails (or an `after` that fails) shows the
// error's message. Resolves with whether all of it succeeded; never rejects.
export async function postWithToast(toast, path, body, { done, fail, after }) {
  try {
    const reply = await apiRequest('POST', path, body);
    if (!reply?.ok) {
      toast('err', reply?.detail || fail);
      return false;
    }
    toast('ok', typeof done === 'function' ? done(reply) : done);
    await after?.(reply);
    return true;
  } catch (failure) {
    toast('err', failure.message);
    return false;
  }
}

// Browser mode serves outside images through its own server; the desktop keeps them.
export function imageUrl(url) {
  if (isDesktop || typeof url !== 'string') return url;
  const marker = '/api/v1/images/';
  const at = url.indexOf(marker);
  return at < 0 ? url : `/api/media/images/${url.slice(at + marker.length)}`;
}

// ---- outside links ----

const linkSchemes = ['https://', 'http://', 'mailto:'];

// The same rule as the program's link opener, with its texts: http(s) or mailto first, then at
// most 2048 bytes without white space, control characters or quotes. Empty when `url` passes.
export function linkRefusal(url) {
  if (typeof url !== 'string' || !linkSchemes.some((scheme) => url.startsWith(scheme))) {
    return '仅支持 http(s)/mailto 链接';
  }
  if (
    new TextEncoder().encode(url).length > 2048 ||
    // eslint-disable-next-line no-control-regex
    /[\s\u0000-\u001f\u007f-\u009f"']/u.test(url)
  ) {
    return '链接含非法字符';
  }
  return '';
}

// Opens `url` outside the console, never in the console window itself.
export async function openExternal(url) {
  if (!url) throw new Error('链接地址为空');
  const refusal = linkRefusal(url);
  if (refusal) throw new Error(refusal);
  if (isDesktop) {
    try {
      await shell.opener.open_url(url);
      return;
    } catch (failure) {
      console.info('open_url:', errorText(failure));
    }
    try {
      await invoke('open_url_native', { url });
      return;
    } catch (failure) {
      console.info('open_url_native:', errorText(failure));
    }
  }
  // A blank window first: with "noopener" the browser gives no handle back, so a refusal could
  // not be told apart from success.
  const opened = window.open('about:blank', '_blank');
  if (!opened) throw new Error(`浏览器拦截了新窗口，请手动访问：${url}`);
  opened.opener = null;
  opened.location.href = url;
}

// ---- the live log ----

// Delivers log lines until the returned function is called; `onOpen` (optional) is called once
// the stream is established and again each time it is back after `onLost` (optional), which is
// called as soon as an established stream breaks while the browser tries again.
export function subscribeLogs(onLine, onError, onOpen, onLost) {
  let ended = false;
  if (isDesktop) {
    let stop = null;
    let started = false;
    const failed = (failure) => {
      if (!ended) onError(errorText(failure));
    };
    // The web shell's event stream, which carries the lines, breaks when the program stops and
    // comes back by itself; the desktop shell's never breaks.
    const lost = () => {
      if (started && !ended) onLost?.();
    };
    const back = () => {
      if (started && !ended) onOpen?.();
    };
    window.addEventListener(shellDisconnectedEvent, lost);
    window.addEventListener(shellConnectedEvent, back);
    // The program answers the recent records to this tab alone, and sends new ones to every tab
    // as events, which may come before the answer: those wait, and follow the answered ones.
    // Both may hold a record; the page keeps each record once by its seq.
    let early = [];
    listen('panel-log', (payload) => {
      if (ended) return;
      if (early === null) onLine(payload);
      else early.push(payload);
    }).then((s) => {
      if (ended) s();
      else {
        stop = s;
        const deliver = (recent) => {
          const waited = early;
          early = null;
          for (const payload of [...recent, ...waited]) {
            if (!ended) onLine(payload);
          }
        };
        invoke('log_stream', {}).then(
          (recent) => {
            if (ended) return;
            started = true;
            onOpen?.();
            deliver(Array.isArray(recent) ? recent : []);
          },
          (failure) => {
            failed(failure);
            deliver([]);
          },
        );
      }
    }, failed);
    return () => {
      ended = true;
      stop?.();
      window.removeEventListener(shellDisconnectedEvent, lost);
      window.removeEventListener(shellConnectedEvent, back);
    };
  }
  const source = new EventSource(
    webToken ? `/api/logs/stream?token=${encodeURIComponent(webToken)}` : '/api/logs/stream',
  );
  let opened = false;
  source.onopen = () => {
    opened = true;
    if (!ended) onOpen?.();
  };
  source.onmessage = (message) => {
    if (!ended) onLine(message.data);
  };
  source.onerror = () => {
    if (ended) return;
    if (source.readyState === EventSource.CLOSED) onError('日志流已断开');
    else if (opened) onLost?.();
  };
  return () => {
    ended = true;
    source.close();
  };
}

// The program's records after the one numbered `seq` (a shell's log_stream with after_seq):
// resolves with {records, missed}, the held records' texts, oldest first, and the number of
// those the program no longer holds. Null without a shell: the browser mode's stream cannot ask.
export const logRecordsAfter = isDesktop ? (seq) => invoke('log_stream', { after_seq: seq }) : null;

// ---- apps' settings panels and the file dialog ----

// The address of a settings panel's document for a sandboxed frame. A shell that serves panel
// documents under their own policy does it; otherwise (browser mode) a Blob URL.
export async function openPanelDocument(html) {
  if (typeof shell?.panel?.open === 'function')
    return { url: await shell.panel.open(html), blob: false };
  return { url: URL.createObjectURL(new Blob([html], { type: 'text/html' })), blob: true };
}

export function closePanelDocument(document) {
  if (!document) return;
  if (document.blob) URL.revokeObjectURL(document.url);
  else shell?.panel?.close?.(document.url);
}

// True when the shell offers a native file dialog (the desktop shell).
export const hasFileDialog = typeof shell?.dialog?.open === 'function';

export function openFileDialog(options) {
  return shell.dialog.open(options);
}

// The shell's application version (desktop mode).
export function appVersion() {
  const version = shell?.app?.version;
  if (typeof version !== 'function') return Promise.reject('应用信息不可用');
  return version();
}
