// The shell's page interface (frontend/bridge/): the shared program with each shell's transport
// part, composed and filled in as the shells do it, run against a scripted window.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const part = (name) =>
  readFileSync(new URL(`../../frontend/bridge/${name}`, import.meta.url), 'utf8');

// One function scope in strict mode, each placeholder replaced at its first use by JSON.
function compose(transport, values) {
  let text = `(() => {\n'use strict';\n${part('bridge.js')}\n${part(transport)}})();\n`;
  for (const [name, value] of Object.entries(values)) {
    assert.ok(text.includes(name), `${transport} has no ${name}`);
    text = text.replace(name, () => JSON.stringify(value));
  }
  return text;
}

const app = { name: 'VelkorBot', version: '1.0.4' };

function run(script, window) {
  vm.runInNewContext(script, window);
  return window.__VELKOR_SHELL__;
}

function webWindow({
  origin = 'http://127.0.0.1:5000',
  path = '/index.html',
  framed = false,
} = {}) {
  const requests = [];
  const window = {
    location: { origin, pathname: path },
    document: { visibilityState: 'visible', hasFocus: () => true },
    fetch: async (url, init) => {
      requests.push({ url, init });
      return { status: 200, ok: true, json: async () => ({ ok: 'answer' }) };
    },
    dispatchEvent: () => true,
    focus: () => undefined,
    console,
  };
  window.window = window;
  window.self = window;
  window.top = framed ? {} : window;
  return { window, requests };
}

const webScript = (grants) =>
  compose('web.js', {
    __ORIGINS__: ['http://127.0.0.1:5000', 'http://localhost:5000'],
    __APP__: app,
    __GRANTS__: grants,
  });

test('web shell: the granted operations, commands over fetch, windows false', async () => {
  const { window, requests } = webWindow({ path: '/float.html' });
  const shell = run(
    webScript(['window:show', 'app:version', 'event:listen', 'opener:open_url']),
    window,
  );
  assert.equal(shell.windows, false);
  assert.deepEqual(Object.keys(shell.window), ['label', 'show']);
  assert.equal(shell.window.label, 'float');
  assert.equal(shell.app.name, undefined, 'app:name is not granted');
  assert.equal(await shell.app.version(), '1.0.4');
  assert.equal(typeof shell.listen, 'function');
  assert.equal(await shell.invoke('fw_request', { method: 'GET' }), 'answer');
  await shell.opener.open_url('https://example.com');
  assert.deepEqual(
    requests.map((r) => [r.url, r.init.body]),
    [
      ['/__shell/invoke/fw_request', '{"method":"GET"}'],
      ['/__shell/invoke/open_url_native', '{"url":"https://example.com"}'],
    ],
  );
  assert.ok(Object.isFrozen(shell));
});

function desktopWindow({ origin = 'velkor://app', handler = true } = {}) {
  const messages = [];
  const [protocol, host] = origin.split('//');
  const window = {
    location: { protocol, host },
    webkit: {
      messageHandlers: handler
        ? { velkor: { postMessage: async (message) => (messages.push(message), { ok: 'done' }) } }
        : {},
    },
    queueMicrotask,
    console,
  };
  window.window = window;
  window.self = window;
  window.top = window;
  return { window, messages };
}

const desktopScript = (grants) =>
  compose('desktop.js', {
    __ORIGIN__: 'velkor://app',
    __HANDLER__: 'velkor',
    __LABEL__: 'main',
    __APP__: app,
    __GRANTS__: grants,
    __KEY__: 'k1',
    __RECEIVER__: '__velkorShellEvent',
  });

test('desktop shell: messages carry the key, events reach late listeners, windows true', async () => {
  const { window, messages } = desktopWindow();
  const grants = ['window:minimize', 'app:name', 'app:exit', 'event:listen', 'dialog:open'];
  const shell = run(desktopScript(grants), window);
  assert.equal(shell.windows, true);
  assert.deepEqual(Object.keys(shell.window), ['label', 'minimize']);
  assert.deepEqual(Object.keys(shell.app), ['name', 'exit']);
  assert.equal(await shell.app.name(), 'VelkorBot');
  assert.equal(await shell.invoke('float_menu'), 'done');
  await shell.window.minimize();
  await shell.dialog.open();
  assert.deepEqual(JSON.parse(JSON.stringify(messages)), [
    { kind: 'invoke', command: 'float_menu', args: {}, key: 'k1' },
    { kind: 'window', op: 'minimize', args: [], key: 'k1' },
    { kind: 'dialog', op: 'open', options: {}, key: 'k1' },
  ]);

  window.__velkorShellEvent('fw-ready', { at: 1 });
  const seen = await new Promise((resolve) => shell.listen('fw-ready', resolve));
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), { event: 'fw-ready', payload: { at: 1 } });
});

test('no interface in a frame, on another origin or without the message handler', () => {
  for (const [what, window, script] of [
    ['web: frame', webWindow({ framed: true }).window, webScript(['window:show'])],
    ['web: origin', webWindow({ origin: 'http://127.0.0.1:5001' }).window, webScript([])],
    ['desktop: handler', desktopWindow({ handler: false }).window, desktopScript([])],
    ['desktop: origin', desktopWindow({ origin: 'https://example.com' }).window, desktopScript([])],
  ]) {
    assert.equal(run(script, window), undefined, what);
  }
});
