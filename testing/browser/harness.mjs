// Shared pieces of the browser tests: Debian's chromium through playwright-core, the real
// executable in a temporary folder, a small page server for the built pages with a scripted API
// (browser mode, or desktop mode with a scripted shell object), and pages that record every
// console error, uncaught error and content security policy violation.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import {
  copyFile,
  mkdir,
  mkdtemp,
  readdir,
  readFile,
  rm,
  writeFile,
  chmod,
} from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

// The longest any single wait may take: reached only when something is broken, and generous
// enough for a busy two-core machine. It is also every browser context's default timeout.
export const limitMs = 60_000;
// How long the loopback servers a test file starts live at most: beyond the 10 minutes the test
// runner gives each file, so that a slow run on a busy machine never loses them half-way; they
// still end by themselves.
export const serverLifetimeMs = 900_000;
export const pagesDir = fileURLToPath(new URL('../../frontend/dist', import.meta.url));

// Resolves with the condition's first truthy value; rejects once `limit` has passed, with `what`
// (or what the function `what` returns then: what was seen).
export async function waitFor(condition, what, limit = limitMs) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) {
      const seen = typeof what === 'function' ? await what() : what;
      throw new Error(`timed out waiting for ${seen}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Stops the page's clock (Playwright's, installed before) a little ahead of the page's own time.
// The target is read from the page, and read again when a busy machine has already carried the
// page's time past it.
export async function pauseClock(page, aheadMs = 1000) {
  for (let attempt = 0; ; attempt += 1) {
    const target = (await page.evaluate(() => Date.now())) + aheadMs;
    try {
      await page.clock.pauseAt(target);
      return target;
    } catch (failure) {
      if (attempt >= 5 || !String(failure.message).includes('to the past')) throw failure;
    }
  }
}

// Runs every closing step in order, each even when one before it failed (a program left running
// would keep the test file alive until its servers end), then throws the first failure.
export async function closeAll(...steps) {
  const failures = [];
  for (const step of steps) {
    try {
      await step();
    } catch (failure) {
      failures.push(failure);
    }
  }
  if (failures.length > 0) throw failures[0];
}

// The programs the tests start from the sanitizer build write their reports (memory errors,
// undefined behaviour, leaks at exit) to files `sanitizer.<pid>` in a folder of their own
// instead of their error stream, so that a report fails the test: `sanitizerEnv(folder)` sets
// that up (it changes nothing in a build without sanitizers), `checkSanitizerReports(folder,
// who)` throws with the reports written so far, each once.
export function sanitizerEnv(folder) {
  const logPath = `log_path=${join(folder, 'sanitizer')}`;
  return {
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, logPath].filter(Boolean).join(':'),
    UBSAN_OPTIONS: [process.env.UBSAN_OPTIONS, logPath].filter(Boolean).join(':'),
  };
}

export async function checkSanitizerReports(folder, who) {
  let names;
  try {
    names = (await readdir(folder)).filter((name) => name.startsWith('sanitizer.'));
  } catch {
    return;
  }
  if (names.length === 0) return;
  const reports = [];
  for (const name of names.sort()) {
    const file = join(folder, name);
    reports.push(`${name}:\n${await readFile(file, 'utf8')}`);
    await rm(file, { force: true });
  }
  throw new Error(`${who} reported under the sanitizers:\n${reports.join('\n')}`);
}

// Asks `child` to end (`ask`) unless it has ended already, kills it when it has not ended
// within limitMs, and waits for its exit.
async function endChild(child, ask) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  ask();
  const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
  await ended;
  clearTimeout(timer);
}

// Ends a fake platform (closing its input ends it), fails on any sanitizer report it wrote and
// removes its folder.
async function disposeFake(child, folder, who) {
  try {
    await endChild(child, () => child.stdin.end());
    await checkSanitizerReports(folder, who);
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.VELKOR_CHROMIUM ?? '/usr/bin/chromium',
    args: process.getuid() === 0 ? ['--no-sandbox'] : [],
    timeout: limitMs,
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(limitMs);
    return context;
  };
  return browser;
}

// A page that records everything it must never show.
export async function watchedPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      problems.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) =>
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  return { page, problems };
}

// Counts the page's own fetch requests on the page's side, from before its first script.
// Resolves with `answered(what)`, which resolves once every request the page has started so far
// has had its answer (or failed): a request the page sent has then reached the server, which
// records it before answering.
export async function countFetches(page) {
  await page.addInitScript(() => {
    const send = window.fetch.bind(window);
    window.__testFetches = { started: 0, ended: 0 };
    window.fetch = (...args) => {
      window.__testFetches.started += 1;
      const reply = send(...args);
      const end = () => (window.__testFetches.ended += 1);
      reply.then(end, end);
      return reply;
    };
  });
  const open = () => page.evaluate(() => window.__testFetches.started - window.__testFetches.ended);
  return (what) =>
    waitFor(
      async () => (await open()) === 0,
      async () => `${what} (${await open()} requests without an answer)`,
    );
}

export async function assertClean({ page, problems }) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(problems, []);
}

// The real executable in a temporary folder. `xdg-open` on its PATH is a script that records
// each address it is given (`openedUrls()`), so no outside program ever runs. It knows no cloud
// platform unless `extraEnv` names one (startFakeCloud's `env`); the QQ platform's addresses
// lead nowhere unless `extraEnv` names a fake (startFakeQq's `env`).
// `prepare(root)` may lay out the program's folder before the first start.
// Starts the executable `path`, a copy this process has just written. While another child of
// this process is between its fork and its exec, that child still holds the copy open for
// writing, and the system refuses to run the file (ETXTBSY) until the child has exec'd: the
// start is tried again for a while.
async function spawnCopied(path, args, options) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      return spawn(path, args, options);
    } catch (failure) {
      if (failure.code !== 'ETXTBSY' || Date.now() >= deadline) throw failure;
      await new Promise((done) => setTimeout(done, 20));
    }
  }
}

// Waits until the console on `page` has its first overview from `program` ("运行中") and, when
// no bot is configured, has made its first-run jump to the setup page, which follows that
// overview once the page has drawn it: a page chosen before the jump would be left for setup.
export async function consoleReady(page, program) {
  await page.locator('.conn-word', { hasText: '运行中' }).waitFor({ timeout: limitMs });
  const overview = await program.fw('GET', '/api/overview');
  if (overview.bots.length === 0) {
    await page.locator('.tb-page', { hasText: '快速开始' }).waitFor({ timeout: limitMs });
  }
}

export async function startProgram(extraEnv = {}, prepare = null) {
  const program = process.env.VELKOR_PROGRAM;
  assert.ok(program, 'VELKOR_PROGRAM names the executable');
  const folder = await mkdtemp(join(tmpdir(), 'velkor-browser-'));
  const root = join(folder, 'velkor-home');
  const bin = join(folder, 'bin');
  await mkdir(root);
  await mkdir(bin);
  await copyFile(program, join(root, 'velkor'));
  if (prepare) await prepare(root);
  const opened = join(folder, 'opened.txt');
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(join(bin, 'xdg-open'), 0o755);
  // Inherited values that would change what the program trusts or shows are dropped; the
  // test's own values (extraEnv) are kept.
  const inherited = { ...process.env };
  const dropped = [
    'DISPLAY',
    'WAYLAND_DISPLAY',
    'VELKOR_PLATFORM_PUBKEY',
    'VELKOR_PLATFORM_ENDPOINT',
    'VELKOR_PLATFORM_UC_URL',
    'VELKOR_PLATFORM_CA_FILE',
  ];
  for (const name of dropped) delete inherited[name];
  const env = {
    ...inherited,
    PATH: `${bin}:${process.env.PATH}`,
    VELKOR_WEB_PORT: '0',
    XDG_DATA_HOME: join(folder, 'xdg'),
    VELKOR_QQ_API_BASE: 'http://127.0.0.1:9',
    VELKOR_QQ_SANDBOX_API_BASE: 'http://127.0.0.1:9',
    VELKOR_QQ_TOKEN_URL: 'http://127.0.0.1:9/app/getAppAccessToken',
    NO_COLOR: '1',
    ...sanitizerEnv(folder),
    ...extraEnv,
  };

  const run = { folder, root, output: '', child: null, url: null };
  // `moreEnv` adds to (or replaces) the environment for this start only.
  run.start = async (moreEnv = {}) => {
    run.output = '';
    run.child = await spawnCopied(join(root, 'velkor'), [], {
      cwd: root,
      env: { ...env, ...moreEnv },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    run.child.stdout.on('data', (d) => (run.output += d));
    run.child.stderr.on('data', (d) => (run.output += d));
    const address = /VelkorBot 控制台: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})\n/;
    run.url = (
      await waitFor(() => address.exec(run.output), `the console address\n${run.output}`)
    )[1];
    return run.url;
  };
  // Ends the program (when it has not ended by itself) and fails on any sanitizer report it
  // wrote, its leaks at exit included.
  run.stop = async () => {
    const child = run.child;
    await endChild(child, () => child.kill('SIGTERM'));
    await checkSanitizerReports(folder, 'the program');
  };
  // One request to the framework through the web shell's fw_request command, as the pages make
  // it; resolves with the parsed reply.
  run.fw = async (method, path, body = null) => {
    const url = new URL(run.url);
    const token = url.searchParams.get('token');
    const reply = await fetch(`${url.origin}/__shell/invoke/fw_request`, {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${token}`,
        Origin: url.origin,
        'Content-Type': 'application/json',
      },
      body: JSON.stringify({ method, path, body: body === null ? null : JSON.stringify(body) }),
    });
    const answer = await reply.json();
    if ('err' in answer) throw new Error(answer.err);
    return JSON.parse(answer.ok);
  };
  // Stores a setting in the program's database, as the program would; call it while the program
  // is stopped (settings such as the cloud platform's are read at start-up).
  run.setSetting = async (key, value) => {
    const quote = (v) => `'${String(v).replaceAll("'", "''")}'`;
    const sql =
      `INSERT INTO framework_config (key, value, updated_at) VALUES (${quote(key)}, ${quote(value)}, ${Date.now()}) ` +
      'ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at;';
    await promisify(execFile)('sqlite3', [
      '-cmd',
      '.timeout 5000',
      join(root, 'db', 'velkor.db'),
      sql,
    ]);
  };
  run.openedUrls = async () => {
    try {
      return (await readFile(opened, 'utf8')).split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  run.dispose = async () => {
    try {
      await run.stop();
    } finally {
      await rm(folder, { recursive: true, force: true });
    }
  };
  await run.start();
  return run;
}

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};

// Serves the built pages on 127.0.0.1 and answers /api/... from `server.api(method, path, body,
// headers)`, which returns {status, body} (body: a value sent as JSON, or a string), or
// {stream}: an event stream, whose response `stream(response)` is handed after the head was sent
// and writes (or ends, or breaks) as it pleases. Setting `server.unreachable` makes every API
// request end without an answer, as if no server ran.
// Every request is recorded in `server.requests`. The server closes by itself after `lifetime`.
export async function startPageServer(lifetime = serverLifetimeMs) {
  const server = {
    requests: [],
    unreachable: false,
    api: () => ({ status: 404, body: { message: 'no route' } }),
  };
  const http = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname.startsWith('/api/')) {
      let text = '';
      for await (const chunk of req) text += chunk;
      const record = {
        method: req.method,
        path: url.pathname + url.search,
        headers: req.headers,
        body: text ? JSON.parse(text) : undefined,
      };
      server.requests.push(record);
      if (server.unreachable) {
        req.socket.destroy();
        return;
      }
      const { status = 200, body, stream } = await server.api(record);
      if (stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
        res.flushHeaders();
        stream(res);
        return;
      }
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(typeof body === 'string' ? body : JSON.stringify(body));
      return;
    }
    const path = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = normalize(join(pagesDir, path));
    if (!file.startsWith(pagesDir)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(file);
      res.writeHead(200, {
        'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream',
      });
      res.end(data);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => http.listen(0, '127.0.0.1', r));
  const timer = setTimeout(() => http.close(), lifetime);
  timer.unref();
  server.base = `http://127.0.0.1:${http.address().port}`;
  server.close = () => {
    clearTimeout(timer);
    http.closeAllConnections();
    return new Promise((r) => http.close(r));
  };
  return server;
}

// Desktop mode on the page server: a scripted shell object defined before any page script; it
// has windows of its own as the desktop shell's does, or with `windows: false` none, as the web
// shell's in a browser tab.
// `commands(name, args)` answers each native command with {ok: value} or {err: text}; the test
// sends shell events with `emit(name, payload)`. Every invocation is recorded in `invocations`.
// With `canExit` the shell object can end the program, as the desktop shell's does: its
// `app.exit()` is recorded as the invocation "app.exit"; `windows` is what the shell object says of
// windows (a desktop shell has them, a browser tab none). Listening to an event named in
// `refusedEvents` fails, as a shell without the grant answers. `settled()` resolves with the
// number of invocations whose answer the page has taken in, everything it did on the answer
// included (an answer the test holds back is taken in only once the test gives it); `quiet()`
// resolves once every invocation the page made so far has been answered and taken in, but the
// `held` ones whose answers the test holds back. Both count on the page's side: an invocation
// the page has made but the test has not yet received is waited for too.
export async function scriptedShell(
  page,
  commands,
  { canExit = false, windows = true, refusedEvents = [] } = {},
) {
  const shell = { invocations: [], commands };
  await page.exposeFunction('__testInvoke', async (name, args) => {
    shell.invocations.push({ name, args });
    return shell.commands(name, args);
  });
  await page.addInitScript(
    ([exits, hasWindows, refused]) => {
      const handlers = new Map();
      window.__testIssued = 0;
      window.__testSettled = 0;
      const invoke = async (name, args) => {
        window.__testIssued += 1;
        let answer;
        try {
          answer = await window.__testInvoke(name, args ?? {});
        } finally {
          window.__testSettled += 1;
        }
        if (answer && 'err' in answer) throw answer.err;
        return answer?.ok ?? null;
      };
      const listen = (event, handler) => {
        if (refused.includes(event)) return Promise.reject('事件监听未获授权: ' + event);
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event).add(handler);
        return Promise.resolve(() => handlers.get(event).delete(handler));
      };
      window.__testEmit = (event, payload) => {
        for (const h of handlers.get(event) ?? []) h({ event, payload });
      };
      window.__testListeners = (event) => handlers.get(event)?.size ?? 0;
      const tab = {
        show: async () => {},
        minimize: async () => {},
        toggle_maximize: async () => {},
        is_maximized: async () => false,
        close: async () => {},
        start_dragging: async () => {},
      };
      Object.defineProperty(window, '__VELKOR_SHELL__', {
        value: Object.freeze({
          windows: hasWindows,
          invoke,
          listen,
          event: { listen },
          window: { label: 'main', ...tab },
          app: exits
            ? { version: async () => '1.0.4', exit: () => invoke('app.exit') }
            : { version: async () => '1.0.4' },
          opener: { open_url: (url) => invoke('plugin:opener|open_url', { url }) },
        }),
      });
    },
    [canExit, windows, refusedEvents],
  );
  shell.emit = (event, payload) =>
    page.evaluate(([e, p]) => window.__testEmit(e, p), [event, payload]);
  // A task of the page's own after the answer's microtasks: the page has drawn what it did.
  shell.settled = () => page.evaluate(() => window.__testSettled);
  const unanswered = () => page.evaluate(() => window.__testIssued - window.__testSettled);
  shell.quiet = (what = 'the page to take in every answer', held = 0) =>
    waitFor(
      async () => (await unanswered()) === held,
      async () => `${what} (${await unanswered()} unanswered, ${held} held back)`,
    );
  return shell;
}

// The stand-alone fake QQ platform (OpenAPI and gateway on loopback). Only `secret` gets a
// token. `injectGroupMessage` sends a group event to the session; `posted()` lists the group
// messages the program sent. Resolves with {api, gateway, env, dispose}; `env` points the program at it.
export async function startFakeQq(secret) {
  const path = process.env.VELKOR_FAKE_QQ;
  assert.ok(path, 'VELKOR_FAKE_QQ names the fake QQ platform program');
  const folder = await mkdtemp(join(tmpdir(), 'velkor-fake-qq-'));
  const child = spawn(path, [secret, String(serverLifetimeMs / 1000)], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...sanitizerEnv(folder) },
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const [, api, gateway] = await waitFor(
    () => /FAKE_QQ (\S+) (\S+)\n/.exec(output),
    `the fake QQ platform\n${output}`,
  );
  // Messages the program posted to groups: [{group, body}], in order.
  const posted = () =>
    [...output.matchAll(/^POSTED (\S+) (.*)$/gm)].map((m) => ({
      group: m[1],
      body: JSON.parse(m[2]),
    }));
  return {
    api,
    gateway,
    posted,
    // Sends an @-message with `content` in group `group` to the connected session.
    injectGroupMessage: (group, content) => child.stdin.write(`GROUP ${group} ${content}\n`),
    env: {
      VELKOR_QQ_API_BASE: api,
      VELKOR_QQ_SANDBOX_API_BASE: api,
      VELKOR_QQ_TOKEN_URL: `${api}/app/getAppAccessToken`,
    },
    dispose: () => disposeFake(child, folder, 'the fake QQ platform'),
  };
}

// The stand-alone fake cloud platform (testing/fake_cloud_platform_main.cpp): one account
// ("operator" / "right-password") and a store holding the six starter apps signed by a store key
// of its own. Resolves with {base, env, caFile, command, dispose}: `env` points the program at
// the fake and makes it trust the fake's store key; `caFile` is a PEM file of the fake's TLS
// root, which the program trusts once the root-certificate setting or variable names it;
// `command(object)` sends one command and resolves with its answer.
export async function startFakeCloud() {
  const path = process.env.VELKOR_FAKE_CLOUD;
  const apps = process.env.VELKOR_TEST_APPS;
  assert.ok(path && apps, 'VELKOR_FAKE_CLOUD and VELKOR_TEST_APPS name the fake and the test apps');
  const folder = await mkdtemp(join(tmpdir(), 'velkor-fake-cloud-'));
  const child = spawn(path, [apps, String(serverLifetimeMs / 1000)], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...sanitizerEnv(folder) },
  });
  let output = '';
  let errors = '';
  const answers = [];
  child.stdout.on('data', (d) => {
    output += d;
    for (;;) {
      const at = output.indexOf('\n');
      if (at < 0) break;
      const line = output.slice(0, at);
      output = output.slice(at + 1);
      if (line.startsWith('FAKE_CLOUD ')) answers.ready = line.split(' ').slice(1);
      else answers.push(line);
    }
  });
  child.stderr.on('data', (d) => (errors += d));
  const [base, root, pubkey] = await waitFor(
    () => answers.ready,
    `the fake cloud platform\n${errors}`,
  );
  const caFile = join(folder, 'root.pem');
  await writeFile(
    caFile,
    `-----BEGIN CERTIFICATE-----\n${root.match(/.{1,64}/g).join('\n')}\n-----END CERTIFICATE-----\n`,
  );
  let queue = Promise.resolve();
  const command = (object) => {
    const run = queue.then(async () => {
      const before = answers.length;
      child.stdin.write(`${JSON.stringify(object)}\n`);
      const line = await waitFor(
        () => answers.length > before && answers[before],
        `an answer to ${object.op}`,
      );
      if (!line.startsWith('OK ')) throw new Error(`fake cloud: ${line}`);
      return JSON.parse(line.slice(3));
    });
    queue = run.catch(() => {});
    return run;
  };
  return {
    base,
    command,
    caFile,
    env: { VELKOR_PLATFORM_ENDPOINT: base, VELKOR_PLATFORM_PUBKEY: pubkey },
    dispose: () => disposeFake(child, folder, 'the fake cloud platform'),
  };
}

// Resolves once the program's framework has started (it answers "启动中" until then).
export async function frameworkStarted(program) {
  await waitFor(
    () =>
      program.fw('GET', '/api/overview').catch((failure) => {
        if (!failure.message.includes('启动中')) throw failure;
        return null;
      }),
    'the framework to start',
  );
}
