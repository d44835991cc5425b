// The console pages in a real browser. The real executable runs in a temporary folder with its
// console served on loopback; Debian's chromium, driven by playwright-core, opens the console
// address. The frame must report "fw-ready" with the framework's version, the shell object must
// exist in the page and never in a frame, and nothing may break the content security policy.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

const program = process.env.VELKOR_PROGRAM;
const chromiumPath = process.env.VELKOR_CHROMIUM ?? '/usr/bin/chromium';
const limitMs = 30_000;

let folder;
let child;
let output = '';
let consoleUrl;
let browser;

// Resolves with the condition's first truthy value; rejects once `limit` has passed.
async function waitFor(condition, what, limit = limitMs) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n${output}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

before(async () => {
  assert.ok(program, 'VELKOR_PROGRAM names the executable');
  folder = await mkdtemp(join(tmpdir(), 'velkor-browser-'));
  const root = join(folder, 'velkor-home');
  await mkdir(root);
  await copyFile(program, join(root, 'velkor'));
  const env = {
    ...process.env,
    VELKOR_WEB_PORT: '0',
    XDG_DATA_HOME: join(folder, 'xdg'),
    VELKOR_QQ_API_BASE: 'http://127.0.0.1:9',
    VELKOR_QQ_SANDBOX_API_BASE: 'http://127.0.0.1:9',
    VELKOR_QQ_TOKEN_URL: 'http://127.0.0.1:9/app/getAppAccessToken',
    NO_COLOR: '1',
  };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'VELKOR_PLATFORM_PUBKEY']) delete env[name];
  child = spawn(join(root, 'velkor'), [], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (data) => (output += data));
  child.stderr.on('data', (data) => (output += data));
  const address = /VelkorBot 控制台: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})\n/;
  consoleUrl = (await waitFor(() => address.exec(output), 'the console address'))[1];
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: process.getuid() === 0 ? ['--no-sandbox'] : [],
    timeout: limitMs,
  });
});

after(async () => {
  await browser?.close();
  if (child && child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    await ended;
    clearTimeout(timer);
  }
  if (folder) await rm(folder, { recursive: true, force: true });
});

// A page that records everything it must never show: console errors and warnings, uncaught
// errors and content security policy violations.
async function watchedPage(context) {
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

async function expectReady(page) {
  await page.locator('#fw-status', { hasText: 'fw-ready' }).waitFor({ timeout: limitMs });
  assert.equal(await page.locator('#fw-version').textContent(), '1.0.4');
}

test('the console reports fw-ready and the version, with the shell object in the page only', async () => {
  const context = await browser.newContext();
  const main = await watchedPage(context);
  await main.page.goto(consoleUrl);
  assert.equal(new URL(main.page.url()).pathname, '/index.html');
  await expectReady(main.page);

  const shell = await main.page.evaluate(async () => ({
    invoke: typeof window.__VELKOR_SHELL__?.invoke,
    version: await window.__VELKOR_SHELL__.app.version(),
    label: window.__VELKOR_SHELL__.window.label,
  }));
  assert.deepEqual(shell, { invoke: 'function', version: '1.0.4', label: 'main' });

  // A frame of the shell's own origin never gets the shell object.
  const framed = await main.page.evaluate(async () => {
    const frame = document.createElement('iframe');
    frame.src = '/float.html';
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve));
    document.body.append(frame);
    await loaded;
    return { shell: typeof frame.contentWindow.__VELKOR_SHELL__, title: frame.contentDocument.title };
  });
  assert.deepEqual(framed, { shell: 'undefined', title: 'Velkor 悬浮窗' });

  const float = await watchedPage(context);
  await float.page.goto(new URL('/float.html', consoleUrl).href);
  await expectReady(float.page);

  for (const { page, problems } of [main, float]) {
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
  }
  await context.close();
});

test('a browser without the console address is refused', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const reply = await page.goto(new URL('/index.html', consoleUrl).href);
  assert.equal(reply.status(), 401);
  assert.match(await page.textContent('body'), /data\/console\.url/);
  await context.close();
});
