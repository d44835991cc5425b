// The shell's page interface, __VELKOR_SHELL__, the same for both shells. A shell's transport
// part (web.js for the console web shell, desktop.js for the desktop shell) follows this program
// in one script and calls installShell with what differs between them: how commands, window
// operations and panels reach the program, and how events come back. Only the operations the
// window's permission set grants exist on the object.
/* exported installShell, startupOutcomeEvents, shellListeners */

// The start-up outcome: the shells replay the one that happened to each page that comes later.
const startupOutcomeEvents = ['fw-ready', 'fw-error'];

// A page's listeners of the shell's events. `deliver` hands an event to the listeners of its
// name; `add` adds one and returns the function that removes it; a start-up outcome delivered
// before is handed to a listener added later (in a microtask), as the shells replay it.
function shellListeners() {
  const listeners = new Map(); // event -> its listeners
  const outcomes = new Map(); // the start-up outcome delivered, by event
  const deliver = (event, payload) => {
    if (startupOutcomeEvents.includes(event)) outcomes.set(event, payload);
    const set = listeners.get(event);
    if (set === undefined) return;
    for (const h of Array.from(set)) {
      try {
        h({ event, payload });
      } catch (failure) {
        console.error(failure);
      }
    }
  };
  const add = (event, handler) => {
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
    return () => {
      set.delete(entry);
    };
  };
  return {
    deliver,
    add,
    // The names listened to so far, and whether a start-up outcome of that name was delivered.
    events: () => Array.from(listeners.keys()),
    delivered: (event) => outcomes.has(event),
  };
}

function installShell(transport) {
  const grants = new Set(transport.grants);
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
    windows: transport.windows,
    invoke: transport.invoke,
    event: Object.freeze(granted('event', { listen: transport.listen })),
    window: Object.freeze({ label: transport.label, ...granted('window', transport.window) }),
    app: Object.freeze(
      granted('app', {
        name: () => transport.app.name,
        version: () => transport.app.version,
        ...transport.appOperations,
      }),
    ),
    opener: Object.freeze(granted('opener', { open_url: (url) => transport.openUrl(String(url)) })),
  };
  if (transport.dialog !== undefined) {
    // The native file dialog: answers the chosen file's path, or null when none was chosen.
    shell.dialog = Object.freeze(granted('dialog', { open: transport.dialog }));
  }
  // Settings panels of apps: the shell serves each document under its own policy (scripts,
  // sandboxed, no same-origin access); open answers the address for the panel's frame.
  shell.panel = Object.freeze({
    open: (html) => transport.openPanel(String(html)),
    close: (address) =>
      transport.closePanel(String(address)).then(
        () => undefined,
        () => undefined,
      ),
  });
  shell.listen = shell.event.listen ?? transport.listen;
  Object.defineProperty(window, '__VELKOR_SHELL__', {
    value: Object.freeze(shell),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}
