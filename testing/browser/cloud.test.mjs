// The console against the real program with both fakes: the program is pointed at the fake
// cloud platform, trusts the fake's TLS root once the root-certificate setting names it, and
// trusts the fake store's signing key; the fake QQ platform carries the bot. One program serves
// every case, in order: the untrusted platform, the agreement gate, sign-in, the setup wizard's
// starter pack and live check, the store page, the announcement, and sign-out.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  consoleReady,
  assertClean,
  closeAll,
  launchBrowser,
  limitMs,
  startFakeCloud,
  startFakeQq,
  startProgram,
  waitFor,
  watchedPage,
} from './harness.mjs';

const acceptedSecret = 'right-secret';
const password = 'right-password';
const botId = '1020304050';
const checkinReply = '签到帮助：发送“签到”完成今日签到，连续签到可得积分。';
let fakeQq;
let cloud;
let program;
let browser;

before(async () => {
  fakeQq = await startFakeQq(acceptedSecret);
  cloud = await startFakeCloud();
  program = await startProgram({ ...fakeQq.env, ...cloud.env });
  browser = await launchBrowser();
});

after(async () => {
  await closeAll(
    () => browser?.close(),
    () => program?.dispose(),
    () => cloud?.dispose(),
    () => fakeQq?.dispose(),
  );
});

async function open(hash = '') {
  const context = await browser.newContext();
  const watched = await watchedPage(context);
  await watched.page.goto(program.url + hash);
  await consoleReady(watched.page, program);
  return { context, ...watched };
}

async function goTo(page, id) {
  await page.locator(`.rail-btn[data-page="${id}"]`).click();
  await page.locator(`.page-${id}`).waitFor({ timeout: limitMs });
}

const toast = (page, text) =>
  page.locator('.toast', { hasText: text }).waitFor({ timeout: limitMs });

// Every value the page keeps in local and session storage.
const storedValues = (page) =>
  page.evaluate(() =>
    [localStorage, sessionStorage]
      .flatMap((s) => Object.keys(s).map((k) => `${k}=${s.getItem(k)}`))
      .join('\n'),
  );

// The requests of `page` to the program's API with the path `path`, counted as they are sent.
function countRequests(page, path) {
  const counter = { count: 0 };
  page.on('request', (r) => {
    if (
      r.url().endsWith('/__shell/invoke/fw_request') &&
      JSON.parse(r.postData() ?? '{}').path === path
    ) {
      counter.count += 1;
    }
  });
  return counter;
}

test('a platform whose root the program does not know: the gate says which address failed and what to do; the root-certificate setting lets it in and the retry recovers', async () => {
  let { context, page, problems } = await open();
  const gate = page.locator('.agreement-gate');
  const failed = gate.locator('.gate-body .form-error');
  const asked = countRequests(page, '/api/platform/agreements');
  const untrusted =
    `协议加载失败：无法连接平台服务（${cloud.base}）: 平台证书不受信任（不是由本机信任的根证书签发）：` +
    '自建平台请把签发它的根证书（PEM 文件）用环境变量 VELKOR_PLATFORM_CA_FILE 指定，然后重启程序';
  await failed.waitFor({ timeout: limitMs });
  assert.equal(await failed.textContent(), untrusted);
  // The retry asks again and says the same.
  const before = asked.count;
  await gate.getByRole('button', { name: '重 试' }).click();
  await waitFor(
    async () => asked.count > before && (await failed.count()) === 1,
    'the retried agreements',
  );
  assert.equal(await failed.textContent(), untrusted);
  // The certificate was refused before any request reached the platform.
  assert.equal(
    (await cloud.command({ op: 'count', method: 'GET', path: '/api/v1/agreements' })).count,
    0,
  );
  await assertClean({ page, problems });
  await context.close();

  // The fake's root named by the setting: trusted from the next start on.
  await program.stop();
  await program.setSetting('platform.ca_file', cloud.caFile);
  await program.start();
  await cloud.command({
    op: 'reply',
    method: 'GET',
    path: '/api/v1/agreements',
    status: 503,
    body: { error: { code: 'DOWN', message: '协议服务维护中' } },
  });
  ({ context, page, problems } = await open());
  const trusted = page.locator('.agreement-gate');
  await trusted
    .locator('.gate-body .form-error', { hasText: '协议加载失败：协议服务维护中' })
    .waitFor({ timeout: limitMs });
  await trusted.getByRole('button', { name: '重 试' }).click();
  await trusted.locator('.agreement-pane').first().waitFor({ timeout: limitMs });
  assert.equal(await trusted.locator('.gate-body .form-error').count(), 0);
  await assertClean({ page, problems });
  await context.close();
});

test('the forced agreement gate at first start: declining in the web shell shows the decline view; agreeing lets the operator in', async () => {
  // Nothing was ever confirmed: the gate covers the console at once.
  await cloud.command({
    op: 'agreements',
    value: {
      user: {
        version: 'u1',
        title: '用户协议',
        content: '第一条 <b>不是标签</b>',
        published_at: 1_700_000_000,
      },
      privacy: {
        version: 'p1',
        title: '隐私政策',
        content: '隐私第一条',
        published_at: 1_700_000_000_000,
      },
    },
  });
  let { context, page, problems } = await open();
  const gate = page.locator('.agreement-gate');
  await gate
    .locator('.agreement-pane', { hasText: '第一条 <b>不是标签</b>' })
    .waitFor({ timeout: limitMs });
  assert.equal(await gate.locator('.agreement-text b').count(), 0);
  const dates = await gate.locator('.agreement-pane .hint').allTextContents();
  assert.deepEqual(
    dates.map((d) => d.replace(/发布于 .*/, '发布于')),
    ['vu1 · 发布于', 'vp1 · 发布于'],
  );
  assert.equal(
    dates[0].slice(-10),
    dates[1].slice(-10),
    'seconds and milliseconds name the same day',
  );
  // The web shell cannot end the program: declining shows the decline view.
  await gate.getByRole('button', { name: '不同意退出' }).click();
  await gate.locator('h3', { hasText: '您已选择不同意协议' }).waitFor();
  assert.equal(program.child.exitCode, null);
  await assertClean({ page, problems });
  await context.close();

  ({ context, page, problems } = await open());
  const agree = page.getByRole('button', { name: '同意并继续' });
  await agree.waitFor({ timeout: limitMs });
  assert.ok(await agree.isDisabled());
  await page.locator('.agreement-gate input[type="checkbox"]').check();
  await agree.click();
  await page.locator('.agreement-gate').waitFor({ state: 'detached', timeout: limitMs });
  const confirms = await cloud.command({
    op: 'count',
    method: 'POST',
    path: '/api/v1/agreements/confirm',
  });
  assert.equal(confirms.count, 1);
  await assertClean({ page, problems });
  await context.close();
});

test('the platform page refuses a wrong password and signs in; the password is kept nowhere; the agreement stays accepted', async () => {
  let { context, page, problems } = await open();
  // Before any sign-in the platform's required versions are unknown, so the gate asks again.
  await page.locator('.agreement-gate input[type="checkbox"]').check({ timeout: limitMs });
  await page.getByRole('button', { name: '同意并继续' }).click();
  await page.locator('.agreement-gate').waitFor({ state: 'detached', timeout: limitMs });
  await goTo(page, 'platform');
  await page.locator('.page-head .pill', { hasText: '未登录' }).waitFor();
  const name = page.locator('input[name="platform-username"]');
  const secret = page.locator('input[name="platform-password"]');

  // Blanks only: refused on the page without a request.
  await name.fill('   ');
  await secret.fill('x');
  await page.getByRole('button', { name: '登 录' }).click();
  await page.locator('.form-error', { hasText: '请输入用户名与密码' }).waitFor();

  await name.fill('operator');
  await secret.fill('wrong-password');
  await secret.press('Enter');
  await page.locator('.form-error', { hasText: '用户名或密码错误' }).waitFor({ timeout: limitMs });

  await secret.fill(password);
  await page.getByRole('button', { name: '登 录' }).click();
  await toast(page, '欢迎回来，operator');
  await page
    .locator('.page-head .pill', { hasText: '已登录 operator' })
    .waitFor({ timeout: limitMs });
  await page.locator('.platform-account .account-name', { hasText: 'operator' }).waitFor();
  assert.equal(await secret.count(), 0);

  assert.doesNotMatch(await storedValues(page), /password/);
  assert.ok(!program.output.includes(password), 'the program never prints the password');
  await assertClean({ page, problems });
  await context.close();

  // Signed in, the platform's versions match the confirmed ones: no gate any more.
  ({ context, page, problems } = await open());
  await goTo(page, 'bots');
  assert.equal(await page.locator('.agreement-gate').count(), 0);
  await assertClean({ page, problems });
  await context.close();
});

test('the wizard installs and binds the starter apps from the store, and the live check sees the responder reply', async () => {
  const { context, page, problems } = await open('#/setup');
  await page.locator('.connect-form').waitFor({ timeout: limitMs });
  await page.locator('input[name="setup_app_id"]').fill(botId);
  await page.locator('input[name="setup_app_secret"]').fill(acceptedSecret);
  await page.getByRole('button', { name: '连接机器人' }).click();
  await page.locator('.result-ok .connect-detail').waitFor({ timeout: limitMs });

  const run = page.getByRole('button', { name: '一键启用基础包' });
  await waitFor(() => run.isEnabled(), 'the pack button');
  await run.click();
  await toast(page, '4 个应用已完成检查与装配');
  const row = (key) => page.locator(`.starter-entry[data-key="${key}"]`);
  for (const key of [
    'velkor.group-kit',
    'velkor.checkin',
    'velkor.welcome',
    'velkor.keyword-reply',
  ]) {
    assert.match(await row(key).locator('.result').textContent(), /^已安装并装配到 /, key);
  }
  // The optional pair was left alone.
  assert.equal(await row('velkor.announce').locator('.pill').textContent(), '未安装');

  // The check counts events after the time its first request reads from the program; the pill
  // shows before that answer, so the message goes only once the answer is in.
  const baseline = page.waitForResponse(
    (r) => {
      if (!r.url().endsWith('/__shell/invoke/fw_request')) return false;
      const { path } = JSON.parse(r.request().postData() ?? '{}');
      return (
        typeof path === 'string' &&
        path.startsWith('/api/events/recent?') &&
        !path.includes('after_ms=')
      );
    },
    { timeout: limitMs },
  );
  await page.getByRole('button', { name: '开始检测' }).click();
  await baseline;
  await page.locator('.live-check .pill', { hasText: '检测中' }).waitFor({ timeout: limitMs });
  fakeQq.injectGroupMessage('group-1', ' 签到帮助');
  await page
    .locator('.live-check .pill', { hasText: '验收通过' })
    .waitFor({ timeout: limitMs })
    .catch(async (failure) => {
      const state = await page.locator('.live-check').textContent();
      throw new Error(
        `${failure.message}\n${state}\nposted: ${JSON.stringify(fakeQq.posted())}\n${program.output.slice(-3000)}`,
      );
    });
  // The fake prints each post on its own output, which this process may read only later.
  const replies = await waitFor(() => {
    const posted = fakeQq.posted().filter((p) => p.group === 'group-1');
    return posted.length ? posted : null;
  }, 'the reply on the fake platform');
  assert.equal(replies.length, 1);
  assert.equal(replies[0].body.content, checkinReply);
  await assertClean({ page, problems });
  await context.close();
});

test('the store page: browse, search, detail, install, update all, update, uninstall and a failed install', async () => {
  await cloud.command({
    op: 'publish',
    key: 'velkor.announce',
    version: '1.0.0',
    extra: {
      description: '<img src=x onerror="window.__hacked=1">公告说明',
      usage_md:
        '## 用法\n- 发送 `公告`\n- [文档](https://example.com/doc) [坏链接](javascript:alert(1))',
      tools: '[{"name":"announce.send","description":"发送公告"}]',
      screenshots:
        '["data:image/png;base64,iVBORw0KGgo=","http://insecure.example/a.png","javascript:alert(1)"]',
      icon: 'data:image/png;base64,iVBORw0KGgo=',
    },
  });
  const { context, page, problems } = await open();
  await goTo(page, 'store');
  const cards = page.locator('.store-card[data-app-key]');
  await waitFor(async () => (await cards.count()) === 6, 'six catalogue cards');
  assert.equal(await page.locator('.pager-total').textContent(), '共 6 个');
  const card = (key) => page.locator(`.store-card[data-app-key="${key}"]`);
  // The installed apps load beside the catalogue; until they are in, every card offers "安装".
  const checkinButton = card('velkor.checkin').locator('.btn');
  await waitFor(
    async () => (await checkinButton.textContent()) === '已安装 v1.0.0',
    'the installed app to show as such',
  ).catch(async (failure) => {
    throw new Error(`${failure.message}: its button says ${await checkinButton.textContent()}`);
  });
  assert.equal(
    await card('velkor.checkin').locator('.store-card-foot .hint').textContent(),
    '本机 v1.0.0',
  );
  assert.equal(await card('velkor.announce').locator('.btn').textContent(), '安装');

  // Search: Enter sets the keyword; the platform filters nothing here, so the request shows it.
  const search = page.locator('.store-search input');
  await search.fill('  公告 ');
  await search.press('Enter');
  await page.locator('.store-clear').waitFor();
  await search.fill('');
  await page.locator('.store-clear').click();
  await page.locator('.store-clear').waitFor({ state: 'detached' });

  // Category chip on a card filters without opening the card.
  await card('velkor.announce').locator('.chip', { hasText: '工具' }).click();
  await page.locator('.store-categories .chip.active', { hasText: '工具' }).waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);
  await page.locator('.store-categories .chip', { hasText: '全部' }).click();

  // Detail: store texts as text, Markdown as elements, only safe pictures.
  await card('velkor.announce').locator('.store-name').click();
  const dialog = page.getByRole('dialog');
  await dialog
    .locator('.store-description', { hasText: '<img src=x onerror="window.__hacked=1">公告说明' })
    .waitFor({ timeout: limitMs });
  assert.equal(await dialog.locator('.store-description img').count(), 0);
  assert.deepEqual(
    await dialog.locator('.store-shots img').evaluateAll((imgs) => imgs.map((i) => i.alt)),
    ['截图 1'],
  );
  await dialog.getByRole('tab', { name: '使用说明' }).click();
  await dialog.locator('.md h4', { hasText: '用法' }).waitFor();
  assert.equal(await dialog.locator('.md a').count(), 1);
  assert.equal(await dialog.locator('.md code').first().textContent(), '公告');
  await dialog.getByRole('tab', { name: '工具' }).click();
  await dialog.locator('h4', { hasText: '框架工具（1）' }).waitFor();
  assert.equal(await page.evaluate(() => window.__hacked), undefined);

  // Install from the detail dialog.
  await dialog.getByRole('button', { name: '安装' }).click();
  await toast(page, '已安装');
  await dialog.getByRole('button', { name: '已安装 v1.0.0' }).waitFor({ timeout: limitMs });
  await dialog.getByRole('button', { name: '关闭' }).first().click();

  // Two new versions: the banner, then "全部更新" installs both in turn.
  await cloud.command({ op: 'publish', key: 'velkor.welcome', version: '1.1.0' });
  await cloud.command({ op: 'publish', key: 'velkor.keyword-reply', version: '1.2.0' });
  await page.getByRole('button', { name: '刷新' }).click();
  const banner = page.locator('.store-update-banner');
  await banner.waitFor({ timeout: limitMs });
  assert.match(
    await banner.textContent(),
    /^2 个已安装应用有新版本：(关键词回复 v1\.2\.0、入群欢迎 v1\.1\.0|入群欢迎 v1\.1\.0、关键词回复 v1\.2\.0)全部更新$/,
  );
  assert.match(await page.locator('.page-sub').textContent(), /· 2 个可更新$/);
  assert.equal(await card('velkor.welcome').locator('.btn').textContent(), '更新到 v1.1.0');
  await banner.getByRole('button', { name: '全部更新' }).click();
  await banner.waitFor({ state: 'detached', timeout: limitMs });
  // The banner goes with the reload after the second install; that install's card leaves its
  // busy state a moment later.
  for (const [key, wanted] of [
    ['velkor.welcome', '已安装 v1.1.0'],
    ['velkor.keyword-reply', '已安装 v1.2.0'],
  ]) {
    const button = card(key).locator('.btn');
    await waitFor(
      async () => (await button.textContent()) === wanted,
      async () => `${key}'s card to say ${wanted} (it says ${await button.textContent()})`,
    );
  }

  // One more version, updated from its installed card.
  await cloud.command({ op: 'publish', key: 'velkor.welcome', version: '1.3.0' });
  await page.getByRole('button', { name: '刷新' }).click();
  await page.locator('.seg-btn', { hasText: /^已安装 \d+$/ }).click();
  const installed = (name) => page.locator(`.store-card.installed[data-app-name="${name}"]`);
  await installed('velkor.welcome')
    .locator('.chip', { hasText: '可更新 v1.3.0' })
    .waitFor({ timeout: limitMs });
  await installed('velkor.welcome').getByRole('button', { name: '更新到 v1.3.0' }).click();
  await installed('velkor.welcome')
    .locator('.store-version', { hasText: 'v1.3.0' })
    .waitFor({ timeout: limitMs });

  // Uninstall after confirmation.
  await installed('velkor.announce').getByRole('button', { name: '卸载' }).click();
  const confirm = page.getByRole('dialog');
  await confirm.locator('h3', { hasText: '卸载 velkor.announce' }).waitFor();
  await confirm.getByRole('button', { name: '确认卸载' }).click();
  await toast(page, '已卸载');
  await installed('velkor.announce').waitFor({ state: 'detached', timeout: limitMs });

  // A failed install shows the route's text.
  await cloud.command({
    op: 'reply',
    method: 'GET',
    path: '/api/v1/store/apps/velkor.announce',
    status: 404,
    body: { error: { code: 'APP_NOT_FOUND', message: '应用已下架' } },
    times: 2,
  });
  await page.locator('.seg-btn', { hasText: '浏览商店' }).click();
  await card('velkor.announce').getByRole('button', { name: '安装' }).click();
  await toast(page, '获取商店详情失败: 应用已下架');
  assert.equal(await card('velkor.announce').locator('.btn').textContent(), '安装');
  await assertClean({ page, problems });
  await context.close();
});

test('an announcement shows once, is remembered, and shows again when it changes', async () => {
  const announcement = {
    id: 'a1',
    title: '维护通知',
    content: '今晚维护\n<b>两小时</b>',
    published_at: 1_700_000_000,
  };
  await cloud.command({ op: 'announcement', value: announcement });
  const context = await browser.newContext();
  const watched = await watchedPage(context);
  const { page } = watched;
  // The page compares each announcement it is given with the one last seen: counting those
  // reads tells when it has taken in an answer.
  await page.addInitScript(() => {
    const read = Storage.prototype.getItem;
    window.__seenChecks = 0;
    Storage.prototype.getItem = function getItem(key) {
      if (key === 'velkor.ann.seen') window.__seenChecks += 1;
      return read.call(this, key);
    };
  });
  const shown = page.locator('.announcement');
  await page.goto(program.url);
  await shown.locator('.announcement-title', { hasText: '维护通知' }).waitFor({ timeout: limitMs });
  assert.equal(await shown.locator('.announcement-body').textContent(), '今晚维护\n<b>两小时</b>');
  await shown.getByRole('button', { name: '我知道了' }).click();
  await shown.waitFor({ state: 'detached' });
  assert.equal(
    await page.evaluate(() => localStorage.getItem('velkor.ann.seen')),
    '1700000000:维护通知',
  );

  await page.reload();
  await page.locator('.rail').waitFor({ timeout: limitMs });
  await waitFor(async () => {
    const n = await cloud.command({ op: 'count', method: 'GET', path: '/api/v1/announcement' });
    return n.count >= 2;
  }, 'the second announcement request');
  // The popup would follow the page's check of the answer.
  await waitFor(
    () => page.evaluate(() => window.__seenChecks > 0),
    'the page to check the announcement against the one seen',
  );
  assert.equal(await shown.count(), 0);

  await cloud.command({ op: 'announcement', value: { ...announcement, title: '新的通知' } });
  await page.reload();
  await shown.locator('.announcement-title', { hasText: '新的通知' }).waitFor({ timeout: limitMs });
  await assertClean(watched);
  await cloud.command({ op: 'announcement', value: null });
  await context.close();
});

test('signing out empties the store page and leads to sign-in', async () => {
  const { context, page, problems } = await open();
  await goTo(page, 'store');
  await page.locator('.store-card[data-app-key]').first().waitFor({ timeout: limitMs });
  const reply = await page.evaluate(async () =>
    JSON.parse(
      await window.__VELKOR_SHELL__.invoke('fw_request', {
        method: 'POST',
        path: '/api/platform/logout',
        body: null,
      }),
    ),
  );
  assert.equal(reply.ok, true);
  await page.reload();
  await goTo(page, 'store');
  await page
    .locator('.empty-title', { hasText: '登录平台账号后浏览应用商店' })
    .waitFor({ timeout: limitMs });
  assert.equal(await page.locator('.seg').count(), 0);
  await page.getByRole('button', { name: '前往平台中心登录' }).click();
  await page.locator('.page-platform .platform-login').waitFor();
  await assertClean({ page, problems });
  await context.close();
});
