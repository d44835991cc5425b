#include "console/src/shell/web/web_shell_bridge.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "console/src/shell/bridge_script.h"

namespace velkor::console {
namespace {

// Placeholders: __ORIGINS__, __APP__ and __GRANTS__ are replaced by JSON values.
constexpr std::string_view kTemplate = R"js(// The shell's page interface (console web shell).
(() => {
  'use strict';
  const origins = __ORIGINS__;
  const app = __APP__;
  const grants = new Set(__GRANTS__);
  if (window.top !== window.self || !origins.includes(window.location.origin)) return;
  if (Object.prototype.hasOwnProperty.call(window, '__VELKOR_SHELL__')) return;

  const label = window.location.pathname === '/float.html' ? 'float' : 'main';

  // The shell answers 401 once the page's token is no longer this run's (the program restarted,
  // or the address is old): the page hears of it through this window event, with the text.
  const unauthorizedEvent = 'velkor-shell-unauthorized';
  function unauthorized(text) {
    window.dispatchEvent(new CustomEvent(unauthorizedEvent, { detail: String(text) }));
  }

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
    let answer = null;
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
      const reply = await fetch('/__shell/bridge.js', { credentials: 'same-origin', cache: 'no-store' });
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
  const granted = (group, operations) => {
    const out = {};
    for (const [name, operation] of Object.entries(operations)) {
      if (grants.has(group + ':' + name)) {
        out[name] = (...args) => {
          try {
            return Promise.resolve(operation(...args));
          } catch (failure) {
            return Promise.reject(String(failure));
          }
        };
      }
    }
    return out;
  };

  const shell = {
    windows: false,  // a browser tab: no window of the program's own to minimise or close
    invoke,
    event: Object.freeze(granted('event', { listen: (event, handler) => listen(event, handler) })),
    window: Object.freeze({ label, ...granted('window', tab) }),
    app: Object.freeze(granted('app', { name: () => app.name, version: () => app.version })),
    // Links leave through the program's own opener, which checks them; the console tab itself
    // is never navigated away.
    opener: Object.freeze(
      granted('opener', { open_url: (url) => invoke('open_url_native', { url: String(url) }) }),
    ),
  };
  // Settings panels of apps: the shell serves each document under its own policy (scripts,
  // sandboxed, no same-origin access); open answers the address for the panel's frame.
  shell.panel = Object.freeze({
    open: async (html) => {
      const reply = await fetch('/__shell/panel', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'text/html; charset=utf-8' },
        body: String(html),
      });
      const answer = await reply.json().catch(() => null);
      if (reply.ok && answer !== null && typeof answer.ok === 'string') return answer.ok;
      throw answer !== null && typeof answer.err === 'string' ? answer.err : 'HTTP ' + reply.status;
    },
    close: (address) =>
      fetch(String(address), { method: 'DELETE', credentials: 'same-origin' }).then(
        () => undefined,
        () => undefined,
      ),
  });
  shell.listen = shell.event.listen;
  Object.defineProperty(window, '__VELKOR_SHELL__', {
    value: Object.freeze(shell),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";

}  // namespace

std::string web_shell_bridge_script(std::span<const std::string> origins,
                                    const ShellContext& context) {
  std::string script(kTemplate);
  replace_placeholder(script, "__ORIGINS__",
          script_json(nlohmann::json(std::vector<std::string>(origins.begin(), origins.end()))));
  const nlohmann::json app = {{"name", context.product_name},
                              {"version", context.version.text()}};
  replace_placeholder(script, "__APP__", script_json(app));
  replace_placeholder(script, "__GRANTS__", script_json(nlohmann::json(context.window_permissions)));
  return script;
}

}  // namespace velkor::console
