// The pages' way to the program. A shell that serves the pages defines its global object before
// any page script runs; the pages run in desktop mode exactly when it exists.
const shell = globalThis.__VELKOR_SHELL__;

export const isDesktop = shell !== undefined;

// The text of a failure, whether a command's error text or a thrown Error.
export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// True for the answer the framework gives while it is still starting.
export function isStarting(failure) {
  return errorText(failure).includes('启动中');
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

// One request to the framework's in-process API; resolves with the parsed reply.
export async function apiRequest(method, path, body) {
  const text = await invoke('fw_request', {
    method,
    path,
    body: body === undefined ? null : JSON.stringify(body),
  });
  return JSON.parse(text);
}
