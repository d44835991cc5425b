// The apps, settings and about pages against the real executable, with the sample echo app, the
// panel test app (it ships a settings panel and answers UI actions) and an app that fails to
// start in its developer folder; then the same pages in browser mode against a scripted server.
// A settings panel runs sandboxed: it reaches its own app through the bridge and nothing else.
import assert from 'node:assert/strict';
import { copyFile, cp, mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  assertClean,
  closeAll,
  countFetches,
  frameworkStarted,
  launchBrowser,
  limitMs,
  startPageServer,
  startProgram,
  waitFor,
  watchedPage,
} from './harness.mjs';
import { assertIsolated, hostileTexts } from './hostile_text.mjs';

let program;
let browser;

async function layOutApps(root) {
  const dev = join(root, 'dev');
  await mkdir(dev);
  await cp(process.env.VELKOR_ECHO_APP_DIR, join(dev, 'echo'), { recursive: true });
  await cp(process.env.VELKOR_PANEL_APP_DIR, join(dev, 'panel'), { recursive: true });
  await mkdir(join(dev, 'broken'));
  await copyFile(
    join(process.env.VELKOR_TEST_APPS_DIR, 'libvelkor_test_init_fail.so'),
    join(dev, 'broken', 'app.broken.velkor.so'),
  );
  await writeFile(
    join(dev, 'broken', 'manifest.json'),
    JSON.stringify({
      name: 'broken',
      version: '0.0.1',
      entry: { linux: './app.broken.velkor.so' },
    }),
  );
}

before(async () => {
  // No cloud platform, so the console opens without the agreement gate.
  program = await startProgram({}, layOutApps);
  await frameworkStarted(program);
  browser = await launchBrowser();
});

after(async () => {
  await closeAll(
    () => browser?.close(),
    () => program?.dispose(),
  );
});

// The console's developer switch is a local setting of the browser (each run of the program has
// a new port, so a new origin and new storage): `devMode` sets it before the pages run.
async function openConsole(hash, devMode = false) {
  const context = await browser.newContext();
  if (devMode) {
    await context.addInitScript(() => {
      if (window.top === window) {
        localStorage.setItem('velkor-console.settings.v1', JSON.stringify({ devMode: true }));
      }
    });
  }
  const watched = await watchedPage(context);
  await watched.page.goto(program.url);
  await settle(watched.page, hash);
  return { context, ...watched };
}

// No bot is configured, so each page load first leads to the setup page; then to `hash`.
async function settle(page, hash) {
  await page.locator('.conn-word', { hasText: '运行中' }).waitFor({ timeout: limitMs });
  await page.locator('.tb-page', { hasText: '快速开始' }).waitFor({ timeout: limitMs });
  await page.evaluate((h) => (window.location.hash = h), hash);
}

async function expectToast(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: limitMs });
}

function card(page, name) {
  return page.locator(`.app-card[data-app="${name}"]`);
}

// The requests the page made to the program's API through the shell, as {path, body}.
function recordApi(page) {
  const calls = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/__shell/invoke/fw_request')) return;
    const args = JSON.parse(request.postData() ?? '{}');
    calls.push({
      method: args.method,
      path: args.path,
      body: args.body ? JSON.parse(args.body) : null,
    });
  });
  return calls;
}

test('settings persist, developer mode switches, and the apps page shows each state after a restart', async () => {
  // Without developer mode no developer app loads.
  let run = await openConsole('#/apps');
  await run.page.locator('.empty-title', { hasText: '未发现应用' }).waitFor();
  // No cloud platform, so no store: the page names the two folders an app comes from.
  const ways = (await run.page.locator('.apps-ways').textContent()).replace(/\s+/g, ' ');
  for (const folder of [join(program.root, 'dev'), join(program.root, 'apps')]) {
    assert.ok(ways.includes(`放进 ${folder}`), `${folder} in: ${ways}`);
  }
  assert.equal(await run.page.locator('button', { hasText: '前往应用商店' }).count(), 0);

  // Preferences are stored at once and hold across a reload; the theme and accent apply.
  await run.page.evaluate(() => (window.location.hash = '#/settings'));
  await run.page.locator('[data-theme-choice="light"]').click();
  await run.page.locator('[data-accent-choice="forest"]').click();
  await run.page.locator('[data-tab="prefs"]').click();
  // A browser tab has no float window, nor window controls: the web shell says so.
  assert.equal(await run.page.evaluate(() => window.__VELKOR_SHELL__.windows), false);
  assert.equal(await run.page.locator('[data-pref="floatWindow"]').count(), 0);
  assert.deepEqual(
    await run.page
      .locator('.title-bar .tb-btn')
      .evaluateAll((b) => b.map((e) => e.getAttribute('aria-label'))),
    ['切换深色'],
  );
  await run.page.locator('[data-pref="compact"] [role="switch"]').click();
  // The page stores them once it has drawn the change.
  await waitFor(async () => {
    const stored = await run.page.evaluate(() =>
      JSON.parse(localStorage.getItem('velkor-console.settings.v1') ?? 'null'),
    );
    return (
      stored?.theme === 'light' && stored?.accent === 'forest' && stored?.prefs?.compact === true
    );
  }, 'the stored preferences');
  await run.page.reload();
  await settle(run.page, '#/settings');
  const root = await run.page.evaluate(() => ({ ...document.documentElement.dataset }));
  assert.equal(root.theme, 'light');
  assert.equal(root.accent, 'forest');
  assert.equal(root.compact, 'on');

  // Running state and the version card (desktop mode: the shell's version).
  await run.page.locator('[data-tab="runtime"]').click();
  await run.page.locator('.status-line', { hasText: '框架运行中' }).waitFor();
  assert.match(await run.page.locator('.tile').first().textContent(), /框架版本1\.0\.4/);
  // The data lies in the program's folder, which the running state and the about page name.
  assert.equal(
    await run.page.locator('.status-line .hint').textContent(),
    ` · 数据保存在程序目录 ${program.root}`,
  );
  await run.page.locator('.version-line', { hasText: '当前版本 v1.0.4' }).waitFor();
  assert.equal(await run.page.locator('.upgrade-steps').count(), 0);

  // About: the running mode of a browser tab.
  await run.page.evaluate(() => (window.location.hash = '#/about'));
  await run.page.locator('.about-pill', { hasText: '版本 1.0.4 · Web 管理面' }).waitFor();
  assert.equal(
    await run.page.locator('.about-card .tile-value').nth(2).textContent(),
    program.root,
  );

  // Developer mode: stored locally at once and sent to the framework.
  const calls = recordApi(run.page);
  await run.page.evaluate(() => (window.location.hash = '#/settings'));
  await run.page.locator('[data-tab="developer"]').click();
  await run.page.locator('[data-pref="devMode"] [role="switch"]').click();
  await expectToast(run.page, '重启框架后生效');
  assert.deepEqual(
    calls.filter((c) => c.path === '/api/config/dev-mode').map((c) => c.body),
    [{ enabled: true }],
  );
  await assertClean(run);
  await run.context.close();

  await program.stop();
  await program.start();
  run = await openConsole('#/apps', true);
  const page = run.page;
  await card(page, 'broken').locator('.pill', { hasText: '异常' }).waitFor({ timeout: limitMs });
  await card(page, 'echo').locator('.pill', { hasText: '运行中' }).waitFor();
  await card(page, 'panel').locator('.pill', { hasText: '运行中' }).waitFor();
  assert.match(await page.locator('.page-sub').textContent(), /^3 个应用 · 2 运行中 · 3 个开发中$/);
  assert.equal(await card(page, 'echo').locator('.badge-dev').textContent(), '开发中');
  assert.equal(await card(page, 'echo').locator('.app-bots-value').textContent(), '全部');
  assert.equal(await card(page, 'echo').locator('button', { hasText: '设置' }).count(), 0);
  assert.equal(await card(page, 'panel').locator('button', { hasText: '设置' }).isEnabled(), true);

  // Disable through the toggle: dimmed, no restart button; enable again.
  await card(page, 'echo').locator('[role="switch"]').click();
  await expectToast(page, 'echo 已停用');
  await card(page, 'echo').locator('.pill', { hasText: '已停用' }).waitFor();
  assert.match(await card(page, 'echo').getAttribute('class'), /dimmed/);
  assert.equal(await card(page, 'echo').locator('.restart-btn').count(), 0);
  await card(page, 'echo').locator('[role="switch"]').click();
  await expectToast(page, 'echo 已启用');
  await card(page, 'echo').locator('.pill', { hasText: '运行中' }).waitFor();
  await card(page, 'panel').locator('.restart-btn').click();
  await expectToast(page, 'panel 已重启');

  // Bindings: no bot ticked is refused before any request; every bot is saved as [].
  const api = recordApi(page);
  await card(page, 'panel').locator('[aria-label="配置事件投递的机器人范围"]').click();
  await page.locator('.modal-head', { hasText: '作用机器人 · panel' }).waitFor();
  await page.locator('.modal [role="switch"]').click();
  await page.locator('.modal', { hasText: '暂无机器人实例，请先在「机器人」页创建' }).waitFor();
  await page.locator('.modal button', { hasText: '保存' }).click();
  await expectToast(page, '请至少勾选一个机器人，或打开「全部机器人」');
  await page.locator('.modal [role="switch"]').click();
  await page.locator('.modal button', { hasText: '保存' }).click();
  await expectToast(page, 'panel：');
  // The save's answer came after its request, and a request of the refused save would have come
  // before that.
  assert.deepEqual(
    api.filter((c) => c.path === '/api/apps/bindings').map((c) => c.body),
    [{ app: 'panel', bots: [] }],
  );

  // Metadata with an icon: an icon over 512 KB or of another kind is refused before sending.
  await card(page, 'panel').locator('.meta-btn').click();
  const modal = page.locator('.modal', { hasText: '开发元数据 · panel' });
  await modal.waitFor();
  const file = modal.locator('input[type="file"]');
  await file.setInputFiles({
    name: 'big.png',
    mimeType: 'image/png',
    buffer: Buffer.alloc(524_289),
  });
  await expectToast(page, '图标超过 512KB 上限');
  await file.setInputFiles({ name: 'icon.bmp', mimeType: 'image/bmp', buffer: Buffer.from('BM') });
  await expectToast(page, '仅支持 png/jpg/gif/webp/svg 图片');
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="red"/></svg>';
  await file.setInputFiles({
    name: 'Logo.SVG',
    mimeType: 'image/svg+xml',
    buffer: Buffer.from(svg),
  });
  // The file is read as a data URL (asynchronously); then its name shows in the field.
  await waitFor(
    async () => (await modal.locator('input[name="icon"]').inputValue()) === 'Logo.SVG',
    'the chosen icon',
  );
  await modal.locator('input[name="nickname"]').fill('  面板应用 ');
  await modal.locator('button', { hasText: '保存' }).click();
  await expectToast(page, 'panel 开发元数据已保存');
  const meta = api.find((c) => c.path === '/api/apps/dev/meta').body;
  assert.deepEqual(meta, {
    name: 'panel',
    nickname: '面板应用',
    author: 'Velkor Tests',
    description: '带设置面板的测试应用',
    icon_data_b64: Buffer.from(svg).toString('base64'),
    icon_ext: 'svg',
  });
  await card(page, 'panel').locator('.app-card-name strong', { hasText: '面板应用' }).waitFor();

  // Pack into a signed package beside the apps, then remove the failing app after confirmation.
  await card(page, 'echo').locator('button', { hasText: '打包' }).click();
  await waitFor(() => api.some((c) => c.path === '/api/apps/dev/pack'), 'the pack request');
  await expectToast(page, /^echo 已打包为 \/.*\/apps\/echo-1\.0\.0\.vkp$/);
  assert.deepEqual(api.find((c) => c.path === '/api/apps/dev/pack').body, {
    name: 'echo',
    remove_dev: false,
  });
  await card(page, 'broken').locator('button', { hasText: '移除' }).click();
  await page
    .locator('.modal', { hasText: '将移除该开发中应用' })
    .locator('button', { hasText: '确认移除' })
    .click();
  await expectToast(page, 'broken 已移除（dev 目录移入回收区）');
  await card(page, 'broken').waitFor({ state: 'detached' });

  // The detail opens on a click; the menu on a right-click.
  await card(page, 'panel').locator('.app-desc').click();
  await page.locator('.modal', { hasText: '开发者 Velkor Tests' }).waitFor();
  await page.locator('.tab', { hasText: '工具' }).click();
  await page.locator('.modal', { hasText: '该应用未注册框架工具' }).waitFor();
  await page.keyboard.press('Escape');
  await card(page, 'panel').click({ button: 'right' });
  await page.locator('.ctx-menu').waitFor();
  const items = await page.locator('.ctx-menu .ctx-item > span').allTextContents();
  assert.deepEqual(items, [
    '应用详情',
    '停用',
    '重启',
    '设置…',
    '作用机器人…',
    '打包 VKP',
    '编辑元数据…',
    '移除开发中应用…',
  ]);
  await page.keyboard.press('Escape');

  await assertClean(run);
  await run.context.close();
});

test('a settings panel calls its own app through the bridge and reaches nothing else', async () => {
  const run = await openConsole('#/apps', true);
  const { page } = run;
  const api = recordApi(page);
  await card(page, 'panel').locator('button', { hasText: '设置' }).click();
  await page.locator('.panel-window-head', { hasText: '· 设置' }).waitFor();
  const frameEl = page.locator('iframe.panel-frame');
  await frameEl.waitFor();
  assert.equal(await frameEl.getAttribute('sandbox'), 'allow-scripts');
  assert.match(await frameEl.getAttribute('src'), /^\/__shell\/panel\/[0-9a-f]{64}$/);
  const panel = await waitFor(
    () => page.frames().find((f) => f.url().includes('/__shell/panel/')),
    'the panel frame',
  );

  // The panel's own inline script ran and got its app's answer.
  const status = await waitFor(async () => {
    const text = await panel.locator('#status').textContent();
    return text.startsWith('answered') ? text : null;
  }, 'the panel answer');
  assert.deepEqual(JSON.parse(status.slice('answered '.length)), {
    app: 'panel',
    request: { action: 'hello', data: { from: 'panel' } },
  });

  // Calls in flight together are answered each by its id; a refusal rejects with the app's text.
  const answers = await panel.evaluate(async () => {
    const one = window.velkorUI.call('one', { n: 1 });
    const two = window.velkorUI.call('two');
    const failed = await window.velkorUI.call('fail').then(
      () => 'resolved',
      (error) => error.message,
    );
    return { one: await one, two: await two, failed };
  });
  assert.deepEqual(answers, {
    one: { app: 'panel', request: { action: 'one', data: { n: 1 } } },
    two: { app: 'panel', request: { action: 'two', data: {} } },
    failed: '面板动作被拒绝',
  });

  // A hostile panel: no shell object, no parent DOM, no way to name another app.
  const reach = await panel.evaluate(async () => {
    const attempt = (fn) => {
      try {
        return `reached ${typeof fn()}`;
      } catch (error) {
        return error.name;
      }
    };
    const named = new Promise((resolve) => {
      window.addEventListener('message', (event) => {
        if (event.data?.id === 900) resolve(event.data);
      });
    });
    window.parent.postMessage(
      { ns: 'velkor-ui', id: 900, action: 'who', app: 'echo', data: { app: 'echo' } },
      '*',
    );
    return {
      origin: window.origin,
      own: typeof window.__VELKOR_SHELL__,
      parentShell: attempt(() => window.parent.__VELKOR_SHELL__),
      parentDom: attempt(() => window.parent.document.body),
      topDom: attempt(() => window.top.document),
      named: await named,
    };
  });
  assert.deepEqual(reach, {
    origin: 'null',
    own: 'undefined',
    parentShell: 'SecurityError',
    parentDom: 'SecurityError',
    topDom: 'SecurityError',
    named: {
      ns: 'velkor-ui',
      id: 900,
      ok: true,
      data: { app: 'panel', request: { action: 'who', data: { app: 'echo' } } },
    },
  });
  const uiCalls = () => api.filter((c) => c.path === '/api/apps/ui-call');
  assert.ok(
    uiCalls().every((c) => c.body.app === 'panel'),
    JSON.stringify(uiCalls()),
  );

  // A well-formed message from any window other than the panel's frame gets no request: the
  // panel's next call, posted after it to the same window, is the only new one.
  const before = uiCalls().length;
  await page.evaluate(() =>
    window.postMessage({ ns: 'velkor-ui', id: 1, action: 'hello', data: {} }, '*'),
  );
  await panel.evaluate(() => window.velkorUI.call('after'));
  await waitFor(() => uiCalls().length > before, 'the request of the panel call');
  assert.deepEqual(
    uiCalls()
      .slice(before)
      .map((c) => c.body.action),
    ['after'],
  );

  // Maximise draws its icon (no character the fonts may lack) and restores again.
  const maximise = page.locator('.panel-window button', { hasText: '最大化' });
  assert.equal(await maximise.textContent(), '最大化');
  assert.ok(
    (await maximise.locator('svg.icon path').getAttribute('d'))?.length > 0,
    await maximise.innerHTML(),
  );
  await maximise.click();
  await page.locator('.panel-window button', { hasText: '还原' }).click();
  // Minimise keeps the frame; closing forgets the document at the shell.
  await page.locator('.panel-window button', { hasText: '— 最小化' }).click();
  await page.locator('.panel-window-head', { hasText: '（已最小化）' }).waitFor();
  assert.equal(await page.locator('iframe.panel-frame').count(), 1);
  await page.locator('.panel-window-head').dblclick();
  const address = await frameEl.getAttribute('src');
  await page.locator('.panel-window button', { hasText: '关闭' }).click();
  await page.locator('.panel-window').waitFor({ state: 'detached' });
  const gone = await waitFor(async () => {
    const status = await page.evaluate(async (a) => (await fetch(a)).status, address);
    return status === 404 ? status : null;
  }, 'the panel document forgotten');
  assert.equal(gone, 404);
  // The hostile probes above are the panel's own errors; the console itself stays clean.
  run.problems.splice(
    0,
    run.problems.length,
    ...run.problems.filter((p) => !/cross-origin frame|404/.test(p)),
  );
  await assertClean(run);
  await run.context.close();
});

// An app's state and the word its card shows.
const stateWords = [
  ['failed', '异常'],
  ['starting', '启动中'],
  ['restarting', '启动中'],
  ['disabled', '已停用'],
  ['stopped', '已停止'],
  ['wedged', '已停止'],
];

test('browser mode: the version card with the container instructions, the about page and a Blob panel', async () => {
  const server = await startPageServer();
  const overview = {
    framework_version: '1.0.4',
    uptime_ms: 3 * 3600_000 + 5 * 60_000,
    bots: [{ bot_id: 'a', nickname: '甲', state: 'running' }],
    apps: [
      {
        name: 'gadget',
        version: '2.0.0',
        state: 'running',
        has_settings_ui: true,
        bots: ['a', 'b', 'c'],
        tools: [
          {
            name: 'lookup',
            description: 'finds',
            registered: true,
            parameters: {
              type: 'object',
              required: ['q'],
              properties: {
                q: { type: 'string', description: 'query' },
                mode: { type: 'string', enum: ['a', 'b', 'c'] },
                extra: {},
              },
            },
          },
        ],
      },
      ...stateWords.map(([state]) => ({
        name: `state-${state}`,
        version: '1.0.0',
        state,
        bots: [],
      })),
    ],
  };
  const panelHtml =
    '<html><head></head><body><p id="s">-</p><script>velkorUI.call("ping", {}).then((d) => (document.getElementById("s").textContent = JSON.stringify(d)))</script></body></html>';
  server.api = ({ method, path }) => {
    if (path === '/api/overview') return { body: overview };
    if (path === '/api/platform/agree-status') return { body: { ok: true, needs_confirm: false } };
    if (path === '/api/platform/status')
      return { body: { logged_in: true, username: 'op', uc_url: 'https://127.0.0.1:9/uc' } };
    if (path === '/api/platform/update-state') {
      // Not forced: a forced notice puts the frame's update gate over every page.
      return {
        body: {
          ok: true,
          update: {
            version: '1.2.0',
            force: false,
            notes: 'line one\nline two',
            url: 'https://127.0.0.1:9/x',
          },
        },
      };
    }
    if (path.startsWith('/api/apps/ui?')) return { body: { ok: true, html: panelHtml } };
    if (method === 'POST' && path === '/api/apps/ui-call')
      return { body: { ok: true, data: { pong: true } } };
    return { body: {} };
  };
  try {
    const context = await browser.newContext();
    const watched = await watchedPage(context);
    const { page } = watched;
    await page.goto(`${server.base}/index.html#/settings`);
    await page.locator('[data-tab="prefs"]').click();
    assert.equal(await page.locator('[data-pref="floatWindow"]').count(), 0);
    await page.locator('[data-tab="runtime"]').click();
    await page
      .locator('.version-line', { hasText: '当前版本 v1.0.4 · 发现新版本 v1.2.0' })
      .waitFor();
    assert.doesNotMatch(await page.locator('.version-line').textContent(), /（强制）/);
    assert.equal(await page.locator('button', { hasText: '在线更新' }).count(), 0);
    assert.match(
      await page.locator('.upgrade-command').textContent(),
      /:1\.2\.0 && docker stop velkorbot && docker rm velkorbot && docker run /,
    );
    await waitFor(
      async () => /3 小时 5 分/.test(await page.locator('.tile').nth(1).textContent()),
      'the uptime tile',
    );
    await page.locator('.account-card', { hasText: '已登录' }).waitFor();

    await page.evaluate(() => (window.location.hash = '#/about'));
    await page.locator('.about-pill', { hasText: '版本 1.0.4 · Web 管理面' }).waitFor();

    await page.evaluate(() => (window.location.hash = '#/apps'));
    assert.equal(await card(page, 'gadget').locator('.app-bots-value').textContent(), '3 个');
    // The state words are those of every page.
    for (const [state, label] of stateWords) {
      assert.equal(await card(page, `state-${state}`).locator('.pill').textContent(), label, state);
    }
    await card(page, 'gadget').locator('.link-btn', { hasText: '工具 1' }).click();
    await page.locator('.tool-param').first().waitFor();
    const params = await page.locator('.tool-param').allTextContents();
    assert.deepEqual(
      params.map((p) => p.replace(/\s+/g, ' ').trim()),
      ['q string query', 'mode? string(3选1)', 'extra? any'],
    );
    await page.keyboard.press('Escape');

    await card(page, 'gadget').locator('button', { hasText: '设置' }).click();
    const frameEl = page.locator('iframe.panel-frame');
    await frameEl.waitFor();
    assert.match(await frameEl.getAttribute('src'), /^blob:/);
    const panel = await waitFor(
      () => page.frames().find((f) => f.url().startsWith('blob:')),
      'the panel frame',
    );
    await waitFor(
      async () => (await panel.locator('#s').textContent()) === '{"pong":true}',
      'the answer',
    );
    const calls = server.requests.filter((r) => r.path === '/api/apps/ui-call');
    assert.deepEqual(
      calls.map((r) => r.body),
      [{ app: 'gadget', action: 'ping', data: {} }],
    );
    await page.keyboard.press('Escape');
    await page.locator('.panel-window').waitFor({ state: 'detached' });
    await assertClean(watched);
    await context.close();
  } finally {
    await server.close();
  }
});

test('the bots editor: a bot the app still lists but that is gone counts as no choice', async () => {
  const server = await startPageServer();
  const bots = ['1111111111', '2222222222'].map((bot_id) => ({ bot_id, state: 'running' }));
  // What the app lists when the page opens, what the operator does, and the bots sent on save
  // (null: the save is refused, nothing is sent).
  const cases = [
    { listed: ['9999999999'], sent: null },
    { listed: ['9999999999', '2222222222'], sent: ['2222222222'] },
  ];
  let listed = [];
  server.api = ({ method, path }) => {
    if (path === '/api/overview') {
      return {
        body: {
          framework_version: '1.0.4',
          bots,
          apps: [{ name: 'gadget', version: '1.0.0', state: 'running', bots: listed }],
        },
      };
    }
    if (path === '/api/platform/agree-status') return { body: { ok: true, needs_confirm: false } };
    if (method === 'POST' && path === '/api/apps/bindings')
      return { body: { ok: true, detail: '已装配' } };
    return { body: {} };
  };
  try {
    for (const { listed: given, sent } of cases) {
      listed = given;
      server.requests.length = 0;
      const context = await browser.newContext();
      const watched = await watchedPage(context);
      const { page } = watched;
      const answered = await countFetches(page);
      await page.goto(`${server.base}/index.html#/apps`);
      await card(page, 'gadget').getByRole('button', { name: '配置事件投递的机器人范围' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.locator('.hint', { hasText: `已选 ${sent?.length ?? 0}/2` }).waitFor();
      await dialog.getByRole('button', { name: '保存' }).click();
      const posted = () =>
        server.requests.filter((r) => r.path === '/api/apps/bindings').map((r) => r.body);
      // Read as soon as it shows: the toast leaves on a timer.
      const toast = await waitFor(
        async () => (await page.locator('.toast').allTextContents())[0],
        'a toast',
      );
      assert.equal(
        toast,
        sent === null ? '请至少勾选一个机器人，或打开「全部机器人」' : 'gadget：已装配',
        `the toast for an app listing ${given}`,
      );
      // A refusal keeps the dialog open; a save closes it.
      if (sent === null) assert.equal(await dialog.count(), 1, `the dialog for ${given}`);
      else await dialog.waitFor({ state: 'detached' });
      // Anything the page sent has reached the server once it has its answer.
      await answered('the answers to the requests of the page');
      assert.deepEqual(
        posted(),
        sent === null ? [] : [{ app: 'gadget', bots: sent }],
        `the bindings sent for an app listing ${given}`,
      );
      await assertClean(watched);
      await context.close();
    }
  } finally {
    await server.close();
  }
});

test('browser mode: the packages refused at start-up with their reasons; without a cloud platform the two folders instead of the store', async () => {
  const server = await startPageServer();
  const refused = [
    {
      file: 'stranger.vkp',
      kind: 'untrusted_signer',
      reason: '验签/解包失败: 签名者密钥不在信任库: k9',
    },
    {
      file: 'twin.vkp',
      kind: 'name_taken',
      reason: '分发包 twin.vkp 声明的应用 "echo" 已从 /srv/velkor/dev/echo 加载，未覆盖',
    },
    { file: 'bad\u202eevil.vkp', kind: 'other', reason: 'zip 包损坏\u202e: x' },
  ];
  const state = { configured: false, apps: [], refused };
  server.api = ({ path }) => {
    if (path === '/api/overview') {
      return {
        body: {
          framework_version: '1.0.4',
          bots: [{ bot_id: 'a', nickname: '甲', state: 'running' }],
          apps: state.apps,
          apps_dir: '/srv/velkor/apps',
          dev_dir: '/srv/velkor/dev',
          trust_dir: '/srv/velkor/trust',
          refused_packages: state.refused,
        },
      };
    }
    if (path === '/api/platform/status')
      return { body: { ok: true, configured: state.configured, logged_in: false } };
    if (path === '/api/platform/agree-status') return { body: { ok: true, needs_confirm: false } };
    return { body: {} };
  };
  try {
    const context = await browser.newContext();
    const watched = await watchedPage(context);
    const { page } = watched;
    await page.goto(`${server.base}/index.html#/apps`);
    const items = page.locator('.refused-packages .refused-item');
    await items.first().waitFor();
    assert.equal(
      await page.locator('.refused-title').textContent(),
      '上次启动时未加载的分发包（3）',
    );
    assert.deepEqual(await items.locator('.refused-file').allTextContents(), [
      'stranger.vkp',
      'twin.vkp',
      'bad\\u{202e}evil.vkp',
    ]);
    assert.deepEqual(await items.locator('.refused-reason').allTextContents(), [
      refused[0].reason,
      refused[1].reason,
      'zip 包损坏\\u{202e}: x',
    ]);
    // Only the untrusted signer comes with what to do.
    assert.equal(await items.locator('.refused-hint').count(), 1);
    assert.equal(
      (await items.nth(0).locator('.refused-hint').textContent()).replace(/\s+/g, ' '),
      '签名者不受本机信任：把签名者的公钥条目（key_id、pubkey、name、added_at，取自签名它的程序旁的 trust/keys.json）加入 /srv/velkor/trust/keys.json，然后重启程序。',
    );
    await assertIsolated(page.locator('.refused-packages'), 'the refused packages');

    // No app and no cloud platform: the two folders, no way to a store that does not exist.
    assert.equal(await page.locator('.apps-empty .empty-title').textContent(), '未发现应用');
    assert.equal(await page.getByRole('button', { name: '前往应用商店' }).count(), 0);
    assert.deepEqual(
      (await page.locator('.apps-ways').locator('p, li').allTextContents()).map((t) =>
        t.replace(/\s+/g, ' '),
      ),
      [
        '未配置云平台，没有应用商店。可用以下两种方式添加应用，放好后重启程序：',
        '开发中应用：开启开发者模式（设置 → 开发者 → 开发者模式），把应用文件夹（manifest.json 与应用的 .so）放进 /srv/velkor/dev',
        '已签名的分发包：把 .vkp 文件放进 /srv/velkor/apps，并把其签名者的公钥条目加入 /srv/velkor/trust/keys.json',
      ],
    );

    // With a cloud platform and nothing refused: the store, and no list.
    state.configured = true;
    state.refused = [];
    await page.reload();
    await page.getByRole('button', { name: '前往应用商店' }).waitFor();
    assert.equal(await page.locator('.refused-packages, .apps-ways').count(), 0);

    // Names, authors and descriptions (the app's, its tools' and their parameters') from outside
    // are shown as text that cannot reorder the card or the detail; descriptions keep their
    // line breaks.
    state.apps = hostileTexts.map(([text], i) => ({
      name: `h${i}`,
      nickname: text,
      author: text,
      description: text,
      tools: [
        {
          name: `t${i}`,
          description: text,
          parameters: { properties: { p: { type: 'string', description: text } } },
        },
      ],
      version: '1.0.0',
      state: 'running',
      bots: [],
    }));
    await page.getByRole('button', { name: '刷新' }).click();
    await card(page, 'h0').waitFor();
    for (const [i, [, shown, withLines]] of hostileTexts.entries()) {
      assert.equal(await card(page, `h${i}`).locator('.app-card-name strong').textContent(), shown);
      assert.equal(
        await card(page, `h${i}`).locator('.app-card-meta').textContent(),
        `${shown} · h${i}`,
      );
      assert.equal(await card(page, `h${i}`).locator('.app-desc').textContent(), withLines);

      await card(page, `h${i}`).locator('.link-btn', { hasText: '工具 1' }).click();
      const tool = page.locator('.app-tools .tool');
      await tool.waitFor();
      assert.equal(await tool.locator('p').nth(1).textContent(), withLines);
      assert.equal(await tool.locator('.tool-param').textContent(), `p? string ${withLines}`);
      await assertIsolated(tool, `the tool of h${i}`);
      await page.getByRole('tab', { name: '应用介绍' }).click();
      const intro = page.locator('.app-intro .pre-line');
      assert.equal(await intro.textContent(), withLines);
      await assertIsolated(intro, `the introduction of h${i}`);
      await page.keyboard.press('Escape');
      await intro.waitFor({ state: 'detached' });
    }
    await assertIsolated(page.locator('.app-grid'), 'the app cards');
    await assertClean(watched);
    await context.close();
  } finally {
    await server.close();
  }
});
