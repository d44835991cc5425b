// The platform notices that come from settings no fake platform writes: the update banner and the
// forced-update gate, in desktop mode (a scripted shell with its self_update command and progress
// events) and in browser mode (the container upgrade instructions), and the agreement gate's
// decline where the shell can end the program; and the store page's edge cases that a real
// store cannot easily show (many pages, an install held open). The pages run on the test's
// server against a scripted framework; the update poll runs on Playwright's clock.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  assertClean,
  launchBrowser,
  pauseClock,
  scriptedShell,
  startPageServer,
  waitFor,
  watchedPage,
} from './harness.mjs';
import { assertIsolated, hostileTexts } from './hostile_text.mjs';

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startPageServer();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const overview = {
  framework_version: '1.0.4',
  bots: [{ bot_id: '1234567890', state: 'running', apps: [] }],
  apps: [],
};

// Replies of the scripted framework; `state.update` is the notice, `state.needsConfirm` the
// agreement status.
function replies(state) {
  return (method, path) => {
    if (path === '/api/overview') return overview;
    if (path === '/api/platform/status') return { ok: true, logged_in: false, username: '' };
    if (path === '/api/platform/agree-status')
      return { ok: true, needs_confirm: state.needsConfirm ?? false };
    if (path === '/api/platform/update-state') return { ok: true, update: state.update ?? null };
    if (path === '/api/platform/announcement')
      return { ok: true, announcement: state.announcement ?? null };
    if (path === '/api/platform/agreements') {
      return {
        ok: true,
        agreements: {
          user: { version: 'u2', content: '用户协议正文', published_at: 1_700_000_000 },
          privacy: { version: 'p2', content: '隐私政策正文', published_at: 1_700_000_000 },
        },
      };
    }
    if (path === '/api/stats/series') return { buckets: [] };
    if (path === '/api/events/recent') return { rows: [], server_now_ms: 1 };
    return {};
  };
}

async function desktopPage(state, commands = {}, options = {}) {
  const context = await browser.newContext();
  const watched = await watchedPage(context);
  const answer = replies(state);
  const shell = await scriptedShell(
    watched.page,
    async (name, args) => {
      if (name === 'fw_request') {
        const path = args.path.split('?')[0];
        if (state.statusFails && path === '/api/platform/status') return { err: '请求超时' };
        return { ok: JSON.stringify(answer(args.method, path)) };
      }
      if (commands[name]) return commands[name](args);
      return { ok: null };
    },
    options,
  );
  await watched.page.clock.install();
  await watched.page.goto(`${server.base}/index.html#/bots`);
  await watched.page.locator('.conn-word', { hasText: '运行中' }).waitFor();
  return { context, shell, ...watched };
}

async function browserPage(state, contextOptions = {}) {
  const answer = replies(state);
  server.api = ({ method, path }) => ({ body: answer(method, path.split('?')[0]) });
  const context = await browser.newContext(contextOptions);
  const watched = await watchedPage(context);
  await watched.page.clock.install();
  await watched.page.goto(`${server.base}/index.html#/bots`);
  await watched.page.locator('.conn-word', { hasText: '运行中' }).waitFor();
  return { context, ...watched };
}

test('desktop: the banner runs the online update with its progress and failure; a forced notice starts it by itself', async () => {
  const state = {
    update: {
      version: '1.1.0',
      notes: '修复若干问题\n第二行',
      url: 'https://example.com/v.bin',
      sha256: 'ab'.repeat(32),
    },
  };
  let finishUpdate;
  const commands = {
    self_update: () => new Promise((resolve) => (finishUpdate = resolve)),
  };
  const { context, page, problems, shell } = await desktopPage(state, commands);
  const banner = page.locator('.update-banner');
  await banner.waitFor();
  assert.equal(await banner.locator('.pill').textContent(), '新版本');
  await banner.getByText('v1.1.0 可用').waitFor();
  assert.equal(await banner.locator('.update-notes').getAttribute('title'), '修复若干问题\n第二行');

  await banner.getByRole('button', { name: '在线更新' }).click();
  await waitFor(() => shell.invocations.some((i) => i.name === 'self_update'), 'self_update');
  const call = shell.invocations.find((i) => i.name === 'self_update');
  assert.deepEqual(call.args, { url: 'https://example.com/v.bin', sha256: 'ab'.repeat(32) });
  await banner.locator('.update-running', { hasText: '正在下载更新… 0.0 MB' }).waitFor();
  await waitFor(
    () => page.evaluate(() => window.__testListeners('update://progress') === 1),
    'the progress listener',
  );
  await shell.emit('update://progress', { phase: 'download', done: 512, total: 1024 });
  await banner.locator('.update-running', { hasText: '正在下载更新… 50%' }).waitFor();
  await shell.emit('update://progress', { phase: 'apply', done: 1024, total: 1024 });
  await banner.locator('.update-running', { hasText: '下载完成，正在安装…' }).waitFor();
  finishUpdate({ err: '校验失败' });
  await page.locator('.toast', { hasText: '在线更新失败：校验失败' }).waitFor();
  await banner.getByRole('button', { name: '在线更新' }).waitFor();
  await waitFor(
    () => page.evaluate(() => window.__testListeners('update://progress') === 0),
    'the progress listener removed',
  );

  // The notice turns forced (without a digest): the gate covers the page and starts at once.
  state.update = {
    version: '2.0.0',
    notes: '重要更新',
    url: 'https://example.com/v2.bin',
    force: true,
    channel: 'stable',
  };
  const before = shell.invocations.filter((i) => i.name === 'self_update').length;
  await page.clock.runFor(30_000);
  const gate = page.locator('.forced-update');
  await gate.waitFor();
  assert.equal(await banner.count(), 0);
  await gate
    .getByText('平台已停止对当前版本的服务支持，正在为你在线更新，完成后程序将自动重启')
    .waitFor();
  assert.equal(await gate.locator('.forced-version').textContent(), '新版本 v2.0.0 · 通道 stable');
  assert.equal(await gate.locator('.gate-logo').getAttribute('alt'), 'VelkorBot');
  await waitFor(
    () => shell.invocations.filter((i) => i.name === 'self_update').length === before + 1,
    'the automatic update',
  );
  // The periodic refresh goes on meanwhile: its requests are invocations too.
  assert.deepEqual(shell.invocations.filter((i) => i.name === 'self_update').at(-1).args, {
    url: 'https://example.com/v2.bin',
    sha256: '',
  });
  await gate.locator('.update-progress', { hasText: '正在下载更新… 0.0 MB' }).waitFor();
  finishUpdate({ err: '磁盘已满' });
  await gate.locator('.form-error', { hasText: '在线更新失败：磁盘已满' }).waitFor();
  await gate.getByRole('button', { name: '浏览器下载' }).click();
  await waitFor(
    () =>
      shell.invocations.some(
        (i) => i.name === 'plugin:opener|open_url' && i.args.url === 'https://example.com/v2.bin',
      ),
    'the download page',
  );
  await gate.getByRole('button', { name: '重试在线更新' }).click();
  await waitFor(
    () => shell.invocations.filter((i) => i.name === 'self_update').length === before + 2,
    'the retry',
  );

  // No longer forced: the banner is back; closed, it stays away.
  state.update = { version: '2.0.1', notes: '' };
  await page.clock.runFor(30_000);
  await banner.getByText('v2.0.1 可用').waitFor();
  assert.equal(await gate.count(), 0);
  await page.getByRole('button', { name: '关闭更新提示' }).click();
  await banner.waitFor({ state: 'detached' });
  await page.clock.runFor(30_000);
  // The poll's notice reaches the page after its answer: the page has taken in every answer but
  // that of the update the test still holds.
  await shell.quiet('the next update poll', 1);
  assert.equal(await banner.count(), 0);
  finishUpdate({ ok: null });
  await assertClean({ page, problems });
  await context.close();
});

test('desktop: with the platform status failing, the update banner and the announcement follow the online state', async () => {
  const state = {
    statusFails: true,
    update: { version: '1.1.0', notes: '修复若干问题', url: 'https://example.com/v.bin' },
    announcement: { title: '维护通知', content: '今晚维护', published_at: 1_700_000_000 },
  };
  const { context, page, problems, shell } = await desktopPage(state);
  await page.locator('.update-banner').getByText('v1.1.0 可用').waitFor();
  await page.locator('.announcement-title', { hasText: '维护通知' }).waitFor();
  const status = shell.invocations.filter((i) => i.args?.path === '/api/platform/status');
  assert.ok(status.length > 0, 'the status was asked for');
  await assertClean({ page, problems });
  await context.close();
});

test('desktop: declining the forced agreement ends the program through the shell', async () => {
  const state = { needsConfirm: true };
  const { context, page, problems, shell } = await desktopPage(state, {}, { canExit: true });
  const gate = page.locator('.agreement-gate');
  await gate.locator('.agreement-pane', { hasText: '用户协议正文' }).waitFor();
  await gate.getByRole('button', { name: '不同意退出' }).click();
  await waitFor(() => shell.invocations.some((i) => i.name === 'app.exit'), 'the exit');
  // The decline view would follow the exit's answer.
  await shell.quiet('the answer to the exit');
  assert.equal(await gate.locator('.decline-view').count(), 0);
  await assertClean({ page, problems });
  await context.close();
});

test('browser mode: the decline view, the forced gate with the container upgrade command, and the banner copy', async () => {
  const state = { needsConfirm: true };
  let { context, page, problems } = await browserPage(state);
  const agreement = page.locator('.agreement-gate');
  await agreement.getByRole('button', { name: '不同意退出' }).click();
  await agreement.locator('.decline-view h3', { hasText: '您已选择不同意协议' }).waitFor();
  await agreement
    .getByText(
      '同意《用户协议》和《隐私政策》前，无法继续使用 VelkorBot。 您可以关闭本页面；下次打开时仍会要求阅读并确认协议。',
    )
    .waitFor();
  await assertClean({ page, problems });
  await context.close();

  state.needsConfirm = false;
  state.update = { version: 'v3.0.0', notes: '容器版', url: 'https://example.com/v3', force: true };
  ({ context, page, problems } = await browserPage(state, {
    permissions: ['clipboard-read', 'clipboard-write'],
  }));
  const gate = page.locator('.forced-update');
  await gate
    .getByText('平台已停止对当前版本的服务支持。Linux / Web 请在宿主机更换 Docker 镜像，数据卷保留')
    .waitFor();
  const command = await gate.locator('.upgrade-command').textContent();
  assert.equal(command.split(' && ').length, 4);
  assert.match(command, /^docker pull \S+:3\.0\.0 && /);
  assert.equal(await gate.getByRole('button', { name: '重试在线更新' }).count(), 0);
  await gate.getByRole('button', { name: '复制升级命令' }).click();
  await page.locator('.toast', { hasText: '升级命令已复制，请在宿主机执行' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
  await assertClean({ page, problems });
  await context.close();

  state.update = { version: '3.0.1', notes: '普通更新' };
  ({ context, page, problems } = await browserPage(state, {
    permissions: ['clipboard-read', 'clipboard-write'],
  }));
  const banner = page.locator('.update-banner');
  await banner.getByText('v3.0.1 可用').waitFor();
  assert.equal(await banner.getByRole('button', { name: '在线更新' }).count(), 0);
  await banner.getByRole('button', { name: '复制升级命令' }).click();
  await page.locator('.toast', { hasText: '升级命令已复制，请在宿主机执行' }).waitFor();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /:3\.0\.1 && /);
  await assertClean({ page, problems });
  await context.close();
});

test('store page edge cases: pager gaps, blank search, one install at a time, an unloaded installed app, tools that do not parse', async () => {
  const requests = [];
  let finishInstall;
  const entry = (key, name, category) => ({
    app_key: key,
    name,
    version: '1.0.0',
    author: '',
    summary: '',
    category,
    downloads: 12345,
    icon: 'javascript:alert(1)',
  });
  const state = {};
  const answer = replies(state);
  const context = await browser.newContext();
  const watched = await watchedPage(context);
  const { page } = watched;
  await scriptedShell(page, async (name, args) => {
    if (name !== 'fw_request') return { ok: null };
    const [path, query = ''] = args.path.split('?');
    requests.push({ method: args.method, path, query, body: args.body });
    const reply = (value) => ({ ok: JSON.stringify(value) });
    if (path === '/api/platform/status')
      return reply({ ok: true, logged_in: true, username: 'op' });
    if (path === '/api/platform/store/apps') {
      return reply({
        apps: [entry('a.one', '甲', '工具'), entry('b.two', '乙', '群管')],
        categories: ['', ''],
        total: 240,
        size: 12,
      });
    }
    if (path === '/api/platform/store/app')
      return reply({ version: '1.0.0', tools: '{not json', description: '' });
    if (path === '/api/platform/store/installed') {
      return reply({
        gone: {
          app_key: 'c.three',
          version: '0.1.0',
          display_name: '丙应用',
          summary: '',
          installed_at: 1_700_000_000_000,
        },
      });
    }
    if (path === '/api/platform/store/updates') return reply({});
    if (path === '/api/platform/store/install')
      return new Promise(
        (resolve) => (finishInstall = () => resolve(reply({ ok: true, detail: '' }))),
      );
    return reply(answer(args.method, path));
  });
  await page.goto(`${server.base}/index.html#/store`);
  const pager = page.locator('.pager');
  const numbers = () => pager.locator('.pager-num, .pager-gap').allTextContents();
  await pager.waitFor();
  assert.deepEqual(await numbers(), ['1', '2', '…', '20']);
  assert.equal(await pager.locator('.pager-total').textContent(), '共 240 个');
  assert.deepEqual(await page.locator('.store-categories .chip').allTextContents(), [
    '全部',
    '工具',
    '群管',
  ]);
  assert.equal(
    await page.locator('.store-card[data-app-key="a.one"] .store-downloads').textContent(),
    '1.2w 次安装',
  );
  assert.equal(await page.locator('.store-card[data-app-key="a.one"] .app-icon img').count(), 0);
  await pager.getByRole('button', { name: '20' }).click();
  await waitFor(
    async () => JSON.stringify(await numbers()) === JSON.stringify(['1', '…', '19', '20']),
    'the last page',
  );
  await pager.getByRole('button', { name: '19' }).click();
  await waitFor(
    async () => JSON.stringify(await numbers()) === JSON.stringify(['1', '…', '18', '19', '20']),
    'page 19',
  );
  // The pager follows the click at once; the request reaches the shell a moment later.
  const lastQuery = () =>
    requests.filter((r) => r.path === '/api/platform/store/apps').at(-1).query;
  await waitFor(
    () => lastQuery() === 'page=19&size=12',
    () => `page 19 asked for, last: ${lastQuery()}`,
  );

  // Blanks only: no keyword, back to page 1.
  await page.locator('.store-search input').fill('   ');
  await page.locator('.store-search input').press('Enter');
  await waitFor(
    () => lastQuery() === 'page=1&size=12',
    () => `page 1 asked for, last: ${lastQuery()}`,
  );
  assert.equal(await page.locator('.store-clear').count(), 0);

  // One install at a time.
  await page
    .locator('.store-card[data-app-key="a.one"]')
    .getByRole('button', { name: '安装' })
    .click();
  await page
    .locator('.store-card[data-app-key="a.one"]')
    .getByRole('button', { name: '安装中…' })
    .waitFor();
  const installs = () => requests.filter((r) => r.path === '/api/platform/store/install');
  await waitFor(
    () => installs().length === 1,
    () => `the first install asked for, installs: ${installs().length}`,
  );
  await page
    .locator('.store-card[data-app-key="b.two"]')
    .getByRole('button', { name: '安装' })
    .click();
  finishInstall();
  await page.locator('.toast', { hasText: '已安装' }).waitFor();
  // The requests reach the shell in order: a second install would have come before the reply.
  assert.deepEqual(
    installs().map((r) => JSON.parse(r.body).appid),
    ['a.one'],
  );

  // A detail whose tools do not parse.
  await page.locator('.store-card[data-app-key="b.two"] .store-name').click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('tab', { name: '工具' }).click();
  await dialog.getByText('该应用未注册框架工具').waitFor();
  await dialog.getByRole('tab', { name: '应用介绍' }).click();
  await dialog.locator('.store-description', { hasText: '该应用未提供详细介绍' }).waitFor();
  await dialog.getByRole('button', { name: '关闭' }).first().click();

  // An installed app the overview does not know.
  await page.locator('.seg-btn', { hasText: '已安装 1' }).click();
  const card = page.locator('.store-card.installed[data-app-name="gone"]');
  await card.locator('.pill', { hasText: '未加载' }).waitFor();
  assert.equal(await card.locator('.store-name').textContent(), '丙应用');
  assert.equal(await card.locator('.app-icon').textContent(), '丙');
  assert.match(await card.locator('.store-summary').textContent(), /^安装于 \d{4}-\d{2}-\d{2}$/);
  await assertClean(watched);
  await context.close();
});

test('desktop: an online update keeps its progress across page changes and is not offered twice', async () => {
  const state = {
    update: {
      version: '1.1.0',
      notes: '',
      url: 'https://example.com/v.bin',
      sha256: 'cd'.repeat(32),
    },
  };
  let finishUpdate;
  const { context, page, problems, shell } = await desktopPage(state, {
    self_update: () => new Promise((resolve) => (finishUpdate = resolve)),
  });
  const banner = page.locator('.update-banner');
  // Time stands still: the toast below stays.
  await pauseClock(page);
  await banner.getByRole('button', { name: '在线更新' }).click();
  await waitFor(
    () => page.evaluate(() => window.__testListeners('update://progress') === 1),
    'the progress listener',
  );
  await shell.emit('update://progress', { phase: 'download', done: 256, total: 1024 });
  await banner.locator('.update-running', { hasText: '正在下载更新… 25%' }).waitFor();

  for (const pageId of ['apps', 'stats', 'bots']) {
    await page.locator(`.rail-btn[data-page="${pageId}"]`).click();
    await page.locator(`.rail-btn.active[data-page="${pageId}"]`).waitFor();
    await banner.locator('.update-running', { hasText: '正在下载更新… 25%' }).waitFor();
    assert.equal(await banner.getByRole('button', { name: '在线更新' }).count(), 0, `on ${pageId}`);
  }
  // The settings page's version card shows the same update and starts no second one.
  await page.locator('.rail-btn[data-page="settings"]').click();
  await page.locator('[data-tab="runtime"]').click();
  const cardButton = page.locator('.version-card button', { hasText: '下载中 25%' });
  // Its effects run on the page's paused clock.
  await page.clock.runFor(500);
  await cardButton.waitFor();
  assert.equal(await cardButton.isDisabled(), true, 'the version card offers a second update');
  await page.locator('.rail-btn[data-page="bots"]').click();
  await page.locator('.rail-btn.active[data-page="bots"]').waitFor();
  await shell.emit('update://progress', { phase: 'apply' });
  await banner.locator('.update-running', { hasText: '下载完成，正在安装…' }).waitFor();
  assert.equal(shell.invocations.filter((i) => i.name === 'self_update').length, 1);

  // The failure reaches the operator once, on whatever page is shown.
  finishUpdate({ err: '更新包校验失败' });
  await page.locator('.toast', { hasText: '在线更新失败：更新包校验失败' }).waitFor();
  await banner.getByRole('button', { name: '在线更新' }).waitFor();
  assert.deepEqual(await page.locator('.toast').allTextContents(), [
    '在线更新失败：更新包校验失败',
  ]);
  await assertClean({ page, problems });
  await context.close();
});

// The store against a scripted framework whose detail replies the test holds per app key.
async function heldStorePage(routes) {
  const held = new Map();
  const state = {};
  const answer = replies(state);
  const context = await browser.newContext();
  const watched = await watchedPage(context);
  const shell = await scriptedShell(watched.page, async (name, args) => {
    if (name !== 'fw_request') return { ok: null };
    const [path, query = ''] = args.path.split('?');
    const reply = (value) => ({ ok: JSON.stringify(value) });
    if (path === '/api/platform/store/app') {
      const key = new URLSearchParams(query).get('app_key');
      return new Promise((resolve) => held.set(key, (value) => resolve(reply(value))));
    }
    const route = routes[`${args.method} ${path}`];
    if (route) {
      try {
        return reply(route());
      } catch (text) {
        return { err: String(text) };
      }
    }
    if (path === '/api/platform/status')
      return reply({ ok: true, logged_in: true, username: 'op' });
    return reply(answer(args.method, path));
  });
  const entry = (key, name) => ({
    app_key: key,
    name,
    version: '1.0.0',
    author: '',
    summary: `${name}简介`,
    category: '',
    downloads: 1,
  });
  routes['GET /api/platform/store/apps'] ??= () => ({
    apps: [entry('a.one', '甲'), entry('b.two', '乙')],
    total: 2,
    size: 12,
  });
  await watched.page.clock.install();
  await watched.page.goto(`${server.base}/index.html#/store`);
  await watched.page.locator('.store-card[data-app-key="b.two"]').waitFor();
  // Time stands still: no periodic refresh, and toasts stay.
  await pauseClock(watched.page);
  // Gives the held detail reply of `key`.
  const release = (key, value) => {
    const give = held.get(key);
    held.delete(key);
    give(value);
  };
  // Resolves once the page has taken in every answer but those still held. Counted on the page's
  // side: a request the page has made but the shell has not yet recorded is waited for too.
  const takenIn = (what) => {
    const unanswered = () =>
      watched.page.evaluate(() => window.__testIssued - window.__testSettled);
    return waitFor(
      async () => (await unanswered()) === held.size,
      async () => `${what} (${await unanswered()} unanswered, ${held.size} held)`,
    );
  };
  return { context, shell, held, release, takenIn, ...watched };
}

test('store detail: a slow reply for an app whose dialog is no longer open never shows', async () => {
  const { context, page, problems, held, release, takenIn } = await heldStorePage({});
  const dialog = page.getByRole('dialog');
  const detailOf = (key) => ({
    version: '1.0.0',
    description: `${key} 的介绍`,
    sha256: `hash-of-${key}`,
    tools: '[]',
  });
  const open = async (key) => {
    await page.locator(`.store-card[data-app-key="${key}"] .store-name`).click();
    await waitFor(() => held.has(key), `the detail request of ${key}`);
  };
  const close = () => dialog.getByRole('button', { name: '关闭' }).first().click();

  // Opened, closed, another opened: the first reply comes while the second dialog waits.
  await open('a.one');
  await close();
  await dialog.waitFor({ state: 'detached' });
  await open('b.two');
  release('a.one', detailOf('a.one'));
  await takenIn('the reply of the closed dialog');
  assert.equal(await dialog.locator('.store-description').textContent(), '乙简介');
  await dialog.getByText('正在加载详情…').waitFor();
  assert.equal(await dialog.locator('.store-hash').count(), 0);
  release('b.two', detailOf('b.two'));
  await dialog.locator('.store-hash code', { hasText: 'hash-of-b.two' }).waitFor();
  assert.equal(await dialog.locator('.store-description').textContent(), 'b.two 的介绍');
  await assertClean({ page, problems });
  await context.close();
});

test('store: a failed overview refresh after an install or an uninstall is silent', async () => {
  let overviewFails = false;
  const routes = {
    'GET /api/overview': () => {
      if (overviewFails) throw '存储错误: disk I/O error';
      return overview;
    },
    'POST /api/platform/store/install': () => ({ ok: true, detail: '' }),
    'POST /api/platform/store/uninstall': () => ({ ok: true, detail: '' }),
    'GET /api/platform/store/installed': () => ({
      one: {
        app_key: 'a.one',
        version: '1.0.0',
        display_name: '甲',
        summary: '',
        installed_at: 1_700_000_000_000,
      },
    }),
  };
  const { context, page, problems, shell, takenIn } = await heldStorePage(routes);
  overviewFails = true;
  await page
    .locator('.store-card[data-app-key="b.two"]')
    .getByRole('button', { name: '安装' })
    .click();
  await page.locator('.toast', { hasText: '已安装' }).waitFor();
  await takenIn('the refresh after the install');
  assert.ok(
    shell.invocations.filter((i) => i.args?.path === '/api/overview').length >= 2,
    'the overview was asked again',
  );
  assert.deepEqual(await page.locator('.toast').allTextContents(), ['已安装']);

  await page.locator('.seg-btn', { hasText: '已安装 1' }).click();
  await page
    .locator('.store-card.installed[data-app-name="one"]')
    .getByRole('button', { name: '卸载' })
    .click();
  await page.getByRole('dialog').getByRole('button', { name: '确认卸载' }).click();
  await page.locator('.toast', { hasText: '已卸载' }).waitFor();
  await takenIn('the refresh after the uninstall');
  assert.deepEqual(await page.locator('.toast').allTextContents(), ['已安装', '已卸载']);
  await assertClean({ page, problems });
  await context.close();
});

test('store: a catalogue whose apps are of the wrong shape shows the entries it can and keeps the page working', async () => {
  const good = (key, name) => ({ app_key: key, name, version: '1.0.0', downloads: 1 });
  let apps = [null, 'text', 42, [good('x.list', '列表')], good('a.one', '甲'), good('b.two', '乙')];
  const routes = { 'GET /api/platform/store/apps': () => ({ apps, total: 6, size: 12 }) };
  const { context, page, problems, takenIn } = await heldStorePage(routes);
  assert.deepEqual(
    await page
      .locator('.store-card[data-app-key]')
      .evaluateAll((cards) => cards.map((c) => c.dataset.appKey)),
    ['a.one', 'b.two'],
  );
  // A list that is not a list: the page says the store is empty and still answers.
  for (const shape of [{ a: good('a.one', '甲') }, 'apps', 7]) {
    apps = shape;
    await page.getByRole('button', { name: '刷新' }).click();
    await takenIn(`the catalogue whose apps are ${JSON.stringify(shape)}`);
    await page.getByText('商店暂无上架应用').waitFor();
    assert.equal(await page.locator('.store-card[data-app-key]').count(), 0);
  }
  await assertClean({ page, problems });
  await context.close();
});

test('store: names, authors, versions, summaries, categories and descriptions from the store are shown as isolated text', async () => {
  const key = (i) => (i === 0 ? 'b.two' : `h.${i}`);
  const apps = hostileTexts.map(([text], i) => ({
    app_key: key(i),
    name: text,
    version: text,
    author: text,
    summary: text,
    category: text,
    downloads: 1,
  }));
  const routes = { 'GET /api/platform/store/apps': () => ({ apps, total: apps.length, size: 12 }) };
  const { context, page, problems, release, takenIn } = await heldStorePage(routes);
  for (const [i, [, shown]] of hostileTexts.entries()) {
    const card = page.locator(`.store-card[data-app-key="${key(i)}"]`);
    assert.equal(await card.locator('.store-name').textContent(), shown);
    assert.equal(await card.locator('.store-author').textContent(), shown);
    assert.equal(await card.locator('.store-author').getAttribute('title'), `开发者：${shown}`);
    assert.equal(await card.locator('.store-version').textContent(), `v${shown}`);
    assert.equal(await card.locator('.store-summary').textContent(), shown);
  }
  await assertIsolated(page.locator('.store-grid'), 'the store cards');

  // The detail: the summary until it arrives, then its description and its tool's, every hostile
  // text in one, with their line breaks kept.
  await page.locator('.store-card[data-app-key="b.two"] .store-name').click();
  const dialog = page.locator('.modal');
  const description = dialog.locator('.store-description');
  assert.equal(await description.textContent(), hostileTexts[0][2]);
  await assertIsolated(description, 'the summary in the store detail');
  const all = hostileTexts.map(([text]) => text).join(' | ');
  const allShown = hostileTexts.map(([, , withLines]) => withLines).join(' | ');
  release('b.two', {
    version: '1.0.0',
    author: hostileTexts[0][0],
    description: all,
    tools: JSON.stringify([{ name: 't', description: all }]),
  });
  await takenIn('the detail');
  await dialog.getByText(`开发者 ${hostileTexts[0][1]}`).waitFor();
  assert.equal(await dialog.locator('h3').first().textContent(), hostileTexts[0][1]);
  await assertIsolated(dialog.locator('.store-detail-head'), 'the store detail');
  assert.equal(await description.textContent(), allShown);
  await assertIsolated(description, 'the description in the store detail');
  await dialog.getByRole('tab', { name: '工具' }).click();
  const toolItem = dialog.locator('.tool-list li');
  assert.equal(await toolItem.textContent(), `t ${allShown}`);
  await assertIsolated(toolItem, 'the tool in the store detail');
  await page.keyboard.press('Escape');
  await assertClean({ page, problems });
  await context.close();
});
