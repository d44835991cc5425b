// The desktop shell's transport for the shell's page interface (bridge.js): commands, window
// operations, panels and dialogs go to the shell as script messages with a reply, each carrying
// the window's key, which only this script knows; events arrive through a function the shell
// calls by evaluating script in the page. Only the top frame of a page of the shell's own scheme
// gets the interface. The shell fills in the values in capitals.
// The shell's message handler, when this page may have the interface: only the top frame of a
// page of the shell's own scheme, once.
function messagePort() {
  const here = window.location.protocol + '//' + window.location.host;
  if (window.top !== window.self || here !== __ORIGIN__) return undefined;
  if (Object.prototype.hasOwnProperty.call(window, '__VELKOR_SHELL__')) return undefined;
  const messageHandlers = window.webkit && window.webkit.messageHandlers;
  return messageHandlers ? messageHandlers[__HANDLER__] : undefined;
}

const port = messagePort();
if (port !== undefined) {
  const post = port.postMessage.bind(port);
  const key = __KEY__;

  const send = async (message) => {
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
  };

  const invoke = (command, args) => {
    const argsObject = args === undefined || args === null ? {} : args;
    return send({ kind: 'invoke', command: String(command), args: argsObject });
  };

  const listeners = shellListeners();
  Object.defineProperty(window, __RECEIVER__, {
    value: listeners.deliver,
    enumerable: false,
    configurable: false,
    writable: false,
  });

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('事件处理函数无效');
    return Promise.resolve(listeners.add(event, handler));
  };

  const windowOperations = {};
  for (const op of [
    'show',
    'close',
    'maximize',
    'minimize',
    'unmaximize',
    'toggle_maximize',
    'start_dragging',
    'set_position',
    'is_maximized',
    'is_minimized',
    'is_focused',
    'is_visible',
    'position',
    'size',
    'current_monitor',
  ]) {
    windowOperations[op] = (...args) => send({ kind: 'window', op, args });
  }

  installShell({
    windows: true, // the pages live in the program's own windows
    label: __LABEL__,
    app: __APP__,
    grants: __GRANTS__,
    invoke,
    listen,
    window: windowOperations,
    // Ends the program (closing the main window only hides it).
    appOperations: { exit: () => send({ kind: 'exit' }) },
    openUrl: (url) => send({ kind: 'open_url', url }),
    dialog: (options) => send({ kind: 'dialog', op: 'open', options: options ?? {} }),
    openPanel: (html) => send({ kind: 'panel', op: 'open', html }),
    closePanel: (address) => send({ kind: 'panel', op: 'close', address }),
  });
}

// The names in capitals are filled in by the shell (each at its first use, above), so they are
// named only here, at the end.
/* global __ORIGIN__, __HANDLER__, __LABEL__, __APP__, __GRANTS__, __KEY__, __RECEIVER__,
   installShell, shellListeners */
