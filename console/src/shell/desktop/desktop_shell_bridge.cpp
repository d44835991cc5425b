#include "console/src/shell/desktop/desktop_shell_bridge.h"

#include <nlohmann/json.hpp>

#include "console/src/shell/bridge_script.h"

namespace velkor::console {
namespace {

// Placeholders: __ORIGIN__, __LABEL__, __APP__, __GRANTS__, __HANDLER__, __RECEIVER__ and __KEY__
// are replaced by JSON values.
constexpr std::string_view kTemplate = R"js(// The shell's page interface (desktop shell).
(() => {
  'use strict';
  const here = window.location.protocol + '//' + window.location.host;
  if (window.top !== window.self || here !== __ORIGIN__) return;
  if (Object.prototype.hasOwnProperty.call(window, '__VELKOR_SHELL__')) return;
  const handlers_ = window.webkit && window.webkit.messageHandlers;
  const port = handlers_ ? handlers_[__HANDLER__] : undefined;
  if (port === undefined) return;
  const post = port.postMessage.bind(port);
  const label = __LABEL__;
  const app = __APP__;
  const grants = new Set(__GRANTS__);
  const key = __KEY__;

  async function send(message) {
    let reply;
    try {
      reply = await post(Object.assign({}, message, { key }));
    } catch (failure) {
      throw String(failure);
    }
    if (reply !== null && typeof reply === 'object') {
      if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
      if (typeof reply.err === 'string') throw reply.err;
    }
    throw '界面外壳没有作答';
  }

  function invoke(command, args) {
    const argsObject = args === undefined || args === null ? {} : args;
    return send({ kind: 'invoke', command: String(command), args: argsObject });
  }

  const listeners = new Map();
  const outcomes = new Map();  // the start-up outcome, for listeners that come later
  function deliver(event, payload) {
    if (event === 'fw-ready' || event === 'fw-error') outcomes.set(event, payload);
    const set = listeners.get(event);
    if (set === undefined) return;
    for (const h of Array.from(set)) {
      try {
        h({ event, payload });
      } catch (failure) {
        console.error(failure);
      }
    }
  }
  Object.defineProperty(window, __RECEIVER__, {
    value: deliver,
    enumerable: false,
    configurable: false,
    writable: false,
  });

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('事件处理函数无效');
    let set = listeners.get(event);
    if (set === undefined) {
      set = new Set();
      listeners.set(event, set);
    }
    const entry = (message) => handler(message);
    set.add(entry);
    if (outcomes.has(event)) {
      const payload = outcomes.get(event);
      queueMicrotask(() => {
        if (set.has(entry)) entry({ event, payload });
      });
    }
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }

  const windowOps = [
    'show', 'close', 'maximize', 'minimize', 'unmaximize', 'toggle_maximize', 'start_dragging',
    'set_position', 'is_maximized', 'is_minimized', 'is_focused', 'is_visible', 'position',
    'size', 'current_monitor',
  ];
  const windowObject = { label };
  for (const op of windowOps) {
    if (grants.has('window:' + op)) {
      windowObject[op] = (...args) => send({ kind: 'window', op, args });
    }
  }
  const granted = (group, operations) => {
    const out = {};
    for (const [name, operation] of Object.entries(operations)) {
      if (grants.has(group + ':' + name)) out[name] = operation;
    }
    return out;
  };

  const shell = {
    windows: true,  // the pages live in the program's own windows
    invoke,
    event: Object.freeze(granted('event', { listen })),
    window: Object.freeze(windowObject),
    app: Object.freeze(
      granted('app', {
        name: () => Promise.resolve(app.name),
        version: () => Promise.resolve(app.version),
        // Ends the program (closing the main window only hides it).
        exit: () => send({ kind: 'exit' }),
      }),
    ),
    opener: Object.freeze(
      granted('opener', {
        open_url: (url) => send({ kind: 'open_url', url: String(url) }),
      }),
    ),
    // The native file dialog: answers the chosen file's path, or null when none was chosen.
    dialog: Object.freeze(
      granted('dialog', {
        open: (options) => send({ kind: 'dialog', op: 'open', options: options ?? {} }),
      }),
    ),
    // Settings panels of apps: the shell serves each document under its own policy (scripts,
    // sandboxed, no same-origin access); open answers the address for the panel's frame.
    panel: Object.freeze({
      open: (html) => send({ kind: 'panel', op: 'open', html: String(html) }),
      close: (address) =>
        send({ kind: 'panel', op: 'close', address: String(address) }).then(
          () => undefined,
          () => undefined,
        ),
    }),
  };
  shell.listen = listen;
  Object.defineProperty(window, '__VELKOR_SHELL__', {
    value: Object.freeze(shell),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";

}  // namespace

std::string desktop_shell_bridge_script(std::string_view label, const ShellContext& context,
                                        std::string_view key) {
  std::string script(kTemplate);
  replace_placeholder(script, "__ORIGIN__", script_json(std::string(kDesktopOrigin)));
  replace_placeholder(script, "__HANDLER__", script_json(std::string(kDesktopMessageHandler)));
  replace_placeholder(script, "__LABEL__", script_json(std::string(label)));
  const nlohmann::json app = {{"name", context.product_name},
                              {"version", context.version.text()}};
  replace_placeholder(script, "__APP__", script_json(app));
  replace_placeholder(script, "__GRANTS__",
                      script_json(nlohmann::json(context.window_permissions)));
  replace_placeholder(script, "__RECEIVER__", script_json(std::string(kDesktopEventReceiver)));
  replace_placeholder(script, "__KEY__", script_json(std::string(key)));
  return script;
}

}  // namespace velkor::console
