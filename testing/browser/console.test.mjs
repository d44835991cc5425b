// The console pages against the real executable: it runs in a temporary folder with its console
// served on loopback, and Debian's chromium, driven by playwright-core, opens the console
// address. The shell object must exist in the page and never in a frame, links must leave only
// through the program's checked opener, and nothing may break the content security policy.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  consoleReady,
  assertClean,
  closeAll,
  launchBrowser,
  limitMs,
  pauseClock,
  serverLifetimeMs,
  startFakeQq,
  startProgram,
  waitFor,
  watchedPage,
} from './harness.mjs';

const acceptedSecret = 'right-secret';
let fakeQq;
let program;
let browser;

// The program knows no cloud platform, so the console opens without the agreement gate.
before(async () => {
  fakeQq = await startFakeQq(acceptedSecret);
  program = await startProgram(fakeQq.env);
  browser = await launchBrowser();
});

after(async () => {
  await closeAll(
    () => browser?.close(),
    () => program?.dispose(),
    () => fakeQq?.dispose(),
  );
});

async function expectReady(page, run = program) {
  await consoleReady(page, run);
  assert.equal(await page.locator('.conn-version').textContent(), 'v1.0.4');
}

// A page of another port of 127.0.0.1 (the same site as the console): `html` at its root, sent
// with the `cookies` (Set-Cookie values) for 127.0.0.1, served on loopback until `close()`, and
// never longer than serverLifetimeMs.
async function startOtherPort(html, cookies = []) {
  // Requests may carry the cookies such servers set, more than Node's default header limit.
  const server = createServer({ maxHeaderSize: 1 << 20 }, (req, res) => {
    const headers = { 'Content-Type': 'text/html; charset=utf-8' };
    if (cookies.length > 0) headers['Set-Cookie'] = cookies;
    res.writeHead(200, headers);
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const timer = setTimeout(() => server.close(), serverLifetimeMs);
  timer.unref();
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => {
      clearTimeout(timer);
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

test('the console starts with the framework version, the shell object in the page only, and no bot leads to setup', async () => {
  const context = await browser.newContext();
  const main = await watchedPage(context);
  await main.page.goto(program.url);
  assert.equal(new URL(main.page.url()).pathname, '/index.html');
  await expectReady(main.page);
  // No bot is configured: the first overview leads to the setup page.
  await main.page.locator('.tb-page', { hasText: '快速开始' }).waitFor();
  await main.page.locator('.connect-form h3', { hasText: '连接第一个 QQ 机器人' }).waitFor();
  // The loading overlay fades out and then goes (a timer after the first frame).
  await main.page.locator('#boot').waitFor({ state: 'detached', timeout: limitMs });

  const shell = await main.page.evaluate(async () => ({
    invoke: typeof window.__VELKOR_SHELL__?.invoke,
    version: await window.__VELKOR_SHELL__.app.version(),
    label: window.__VELKOR_SHELL__.window.label,
  }));
  assert.deepEqual(shell, { invoke: 'function', version: '1.0.4', label: 'main' });

  // The console frames nothing but apps' settings panels: its own pages are refused as frames
  // (the shell object would not exist there either: the bridge stays out of frames).
  const framed = await main.page.evaluate(async () => {
    const refused = new Promise((resolve) =>
      document.addEventListener('securitypolicyviolation', (event) =>
        resolve(event.violatedDirective),
      ),
    );
    const frame = document.createElement('iframe');
    frame.src = '/float.html';
    document.body.append(frame);
    const directive = await refused;
    frame.remove();
    window.__violations = [];
    return directive;
  });
  assert.equal(framed, 'frame-src');

  const float = await watchedPage(context);
  await float.page.goto(new URL('/float.html', program.url).href);
  await waitFor(
    async () =>
      /^\d+(\.\d)?% · [1-9]\d*MB$/.test(
        await float.page.locator('.float-face[data-face="0"] .float-value').textContent(),
      ),
    'the float capsule after its first poll',
  );

  // The refused frame above is the one error the console page is expected to report.
  const refusedFrame = (p) =>
    p.includes('violates the following Content Security Policy directive: "frame-src');
  assert.equal(main.problems.filter(refusedFrame).length, 1);
  main.problems.splice(0, main.problems.length, ...main.problems.filter((p) => !refusedFrame(p)));
  await assertClean(main);
  await assertClean(float);
  await context.close();
});

test("links leave through the program's checked opener, never through the console window", async () => {
  const context = await browser.newContext();
  const main = await watchedPage(context);
  await main.page.goto(program.url);
  await expectReady(main.page);
  const before = main.page.url();
  const open = (url) =>
    main.page.evaluate(async (u) => {
      try {
        await window.__VELKOR_SHELL__.opener.open_url(u);
        return 'opened';
      } catch (failure) {
        return String(failure);
      }
    }, url);
  const cases = [
    ['https://example.com/docs?x=1', 'opened'],
    ['mailto:ops@example.com', 'opened'],
    ['javascript:alert(1)', '仅支持 http(s)/mailto 链接'],
    ['file:///etc/passwd', '仅支持 http(s)/mailto 链接'],
    ['https://example.com/a b', '链接含非法字符'],
    ['', '仅支持 http(s)/mailto 链接'],
  ];
  for (const [url, outcome] of cases) assert.equal(await open(url), outcome, url);
  await waitFor(async () => (await program.openedUrls()).length === 2, 'the opener to run');
  // Each address gets an opener process of its own, and they may finish in either order.
  assert.deepEqual((await program.openedUrls()).sort(), [
    'https://example.com/docs?x=1',
    'mailto:ops@example.com',
  ]);
  assert.equal(main.page.url(), before);
  assert.equal(context.pages().length, 1);
  await assertClean(main);
  await context.close();
});

test('a browser without the console address is refused', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const reply = await page.goto(new URL('/index.html', program.url).href);
  assert.equal(reply.status(), 401);
  assert.match(await page.textContent('body'), /data\/console\.url/);
  await context.close();
});

// The browser keeps one cookie per name for 127.0.0.1 and sends it to every port: each copy's
// cookie is named for its port, so opening the second copy leaves the first one's tab working,
// and no cookie holds a token (the cookies go to other accounts' servers on 127.0.0.1 too).
test('two copies on two ports work side by side in one browser, and no cookie holds a token', async () => {
  const second = await startProgram(fakeQq.env);
  try {
    const context = await browser.newContext();
    const first = await watchedPage(context);
    await first.page.goto(program.url);
    await expectReady(first.page);
    const other = await watchedPage(context);
    await other.page.goto(second.url);
    await expectReady(other.page, second);

    const reply = await first.page.reload();
    assert.equal(reply.status(), 200, await first.page.textContent('body'));
    await expectReady(first.page);
    assert.equal(await first.page.locator('.session-ended').count(), 0);

    const cookies = await context.cookies();
    for (const run of [program, second]) {
      const address = new URL(run.url);
      const token = address.searchParams.get('token');
      const named = cookies.filter((c) => c.name === `velkor_shell_${address.port}`);
      assert.equal(named.length, 1, JSON.stringify(cookies));
      for (const cookie of cookies)
        assert.ok(!cookie.value.includes(token), JSON.stringify(cookie));
    }
    await assertClean(first);
    await assertClean(other);
    await context.close();
  } finally {
    await second.dispose();
  }
});

// Any server on another port of 127.0.0.1 can set cookies for 127.0.0.1, which the browser then
// sends to the console too: 20 KiB of them, and cookies of the console's name under longer paths
// (sent before its own), leave it working; one that replaces its own cookie gets a text that says
// so and what to do, and opening the console address again brings it back.
test("cookies other ports set for 127.0.0.1 neither bury the console's nor pass for it", async () => {
  const port = new URL(program.url).port;
  const name = `velkor_shell_${port}`;
  const burying = await startOtherPort('<!doctype html><title>elsewhere</title>', [
    ...Array.from({ length: 5 }, (_, i) => `other${i}=${'x'.repeat(4000)}; Path=/`),
    `${name}=wrong; Path=/index.html`,
    `${name}=wrong; Path=/__shell`,
  ]);
  const replacing = await startOtherPort('<!doctype html><title>elsewhere</title>', [
    `${name}=wrong; Path=/`,
  ]);
  try {
    const context = await browser.newContext();
    const main = await watchedPage(context);
    await main.page.goto(program.url);
    await expectReady(main.page);

    const elsewhere = await context.newPage();
    await elsewhere.goto(burying.url);
    const planted = (await context.cookies()).filter((c) => c.value !== '' && c.name !== name);
    assert.ok(planted.length >= 5, JSON.stringify(planted.map((c) => c.name)));
    assert.equal((await context.cookies()).filter((c) => c.name === name).length, 3);
    const reply = await main.page.reload();
    assert.equal(reply.status(), 200, await main.page.textContent('body'));
    await expectReady(main.page);
    assert.equal(await main.page.locator('.session-ended').count(), 0);
    await assertClean(main);

    await elsewhere.goto(replacing.url);
    const refused = await main.page.reload();
    assert.equal(refused.status(), 401);
    const said = await main.page.textContent('body');
    for (const part of ['其他页面', '127.0.0.1 的 cookie', 'data/console.url'])
      assert.ok(said.includes(part), said);
    assert.ok(!said.includes('程序已重新启动'), said);

    await main.page.goto(program.url);
    await expectReady(main.page);
    await context.close();
  } finally {
    await burying.close();
    await replacing.close();
  }
});

// A page on another port of 127.0.0.1 is the same site as the console, so the browser sends the
// console's cookie with its frames and media. Answered with event streams, a few of them would
// take every connection the browser allows to the console's port; they are refused, and a new
// console tab opens meanwhile, its own event stream included.
test("a page on another loopback port cannot hold the console's event stream in frames or media", async () => {
  const events = new URL('/__shell/events', program.url).href;
  const frames = 8;
  const other = await startOtherPort(
    '<!doctype html><title>elsewhere</title>' +
      `<iframe src="${events}"></iframe>`.repeat(frames) +
      `<video src="${events}" preload="auto" muted></video>`.repeat(2),
  );
  try {
    const context = await browser.newContext();
    const main = await watchedPage(context);
    await main.page.goto(program.url);
    await expectReady(main.page);

    const elsewhere = await context.newPage();
    const answers = [];
    elsewhere.on('response', (response) => {
      if (response.url() === events) answers.push(response.status());
    });
    await elsewhere.goto(other.url, { waitUntil: 'commit' });
    await waitFor(
      () => answers.length >= frames,
      () => `answers to the ${frames} frames (seen: ${answers.join(', ') || 'none'})`,
    );
    assert.deepEqual([...new Set(answers)], [403], `answers: ${answers.join(', ')}`);

    const again = await watchedPage(context);
    await again.page.goto(program.url);
    await expectReady(again.page);
    const stream = await again.page.evaluate(
      () =>
        new Promise((resolve) => {
          const source = new EventSource('/__shell/events');
          source.onopen = () => {
            source.close();
            resolve('open');
          };
          source.onerror = () => {
            source.close();
            resolve('refused');
          };
        }),
    );
    assert.equal(stream, 'open');
    await assertClean(main);
    await assertClean(again);
    await context.close();
  } finally {
    await other.close();
  }
});

// A browser keeps at most six connections open to one host and port, and an event stream holds
// one: the tabs of one console share one stream, which one tab holds. Eight tabs, all open at
// once, each show the console and the log lines of events that happen after all are open; when
// the tab holding the stream goes, another one opens it, and every tab hears it open. Each tab's
// whole table holds the same records: no tab shows another tab's history. The program is this
// test's own, so that its history is shorter than what one opening of the log page shows.
test('eight tabs of one browser all show the console and its live log, through one stream', async () => {
  const run = await startProgram(fakeQq.env);
  const context = await browser.newContext();
  try {
    await context.addInitScript(() => {
      const Native = window.EventSource;
      window.__streamsOpened = 0;
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          window.__streamsOpened += 1;
        }
      };
      window.__streamOpened = 0;
      window.addEventListener('velkor-shell-connected', () => (window.__streamOpened += 1));
    });
    let tabs = await Promise.all(Array.from({ length: 8 }, () => watchedPage(context)));
    await Promise.all(tabs.map(({ page }) => page.goto(run.url)));
    await Promise.all(tabs.map(({ page }) => expectReady(page, run)));
    for (const { page } of tabs) {
      await page.evaluate(() => {
        window.location.hash = '#/logs';
      });
    }
    for (const { page } of tabs) {
      await page.locator('.page-logs .pill', { hasText: '流式连接中' }).waitFor();
    }
    const inTabs = (read) => Promise.all(tabs.map(({ page }) => page.evaluate(read)));
    const streams = () => inTabs(() => window.__streamsOpened);
    assert.deepEqual((await streams()).sort(), [0, 0, 0, 0, 0, 0, 0, 1]);

    // Each tab shows an event injected once all are open, and every tab's whole table comes to
    // hold as many rows as every other's.
    const everyTabShows = async (content) => {
      await run.fw('POST', '/api/debug/inject', {
        bot_id: '102030405060',
        event_type: 'C2C_MESSAGE_CREATE',
        data: {
          id: `m-${content}`,
          content,
          author: { user_openid: 'user-openid-0123456789' },
          timestamp: '2026-01-01T00:00:00+08:00',
        },
      });
      for (const [i, { page }] of tabs.entries()) {
        try {
          await page.locator('.log-row', { hasText: content }).waitFor();
        } catch (failure) {
          const shown = await page.locator('.log-msg').allTextContents();
          throw new Error(`tab ${i} shows ${JSON.stringify(shown)}, not ${content}`, {
            cause: failure,
          });
        }
      }
      const totals = () => inTabs(() => document.querySelector('.log-count').textContent);
      await waitFor(
        async () => new Set(await totals()).size === 1,
        async () => `every tab to show as many rows (shown / all: ${await totals()})`,
      );
    };
    await everyTabShows('tabs-first');

    const holder = (await streams()).indexOf(1);
    const opened = await inTabs(() => window.__streamOpened);
    await tabs[holder].page.close();
    tabs = tabs.filter((_, i) => i !== holder);
    opened.splice(holder, 1);
    await waitFor(
      async () => (await inTabs(() => window.__streamOpened)).every((n, i) => n > opened[i]),
      async () =>
        `every tab to hear the stream open again (opened: ${await inTabs(() => window.__streamOpened)}, before: ${opened})`,
    );
    assert.deepEqual((await streams()).sort(), [0, 0, 0, 0, 0, 0, 1]);
    await everyTabShows('tabs-second');
    for (const tab of tabs) await assertClean(tab);
  } finally {
    await context.close();
    await run.dispose();
  }
});

test('a start-up that fails keeps the splash and says why', async () => {
  // A database file that holds something else: the store cannot open.
  const broken = await startProgram({}, async (root) => {
    await mkdir(join(root, 'db'), { recursive: true });
    await writeFile(join(root, 'db', 'velkor.db'), 'x'.repeat(4096));
  });
  try {
    const context = await browser.newContext();
    // A second tab, opened once the first shows why, shares the first one's event stream: it
    // hears the outcome from that tab, as a stream of its own would have it replayed.
    for (let tab = 1; tab <= 2; tab += 1) {
      const main = await watchedPage(context);
      await main.page.goto(broken.url);
      await main.page
        .locator('.splash-error', { hasText: '存储打开失败' })
        .waitFor({ timeout: limitMs });
      assert.equal(await main.page.locator('.splash-text').textContent(), '正在初始化...');
      assert.equal(await main.page.locator('.conn-word').textContent(), '启动中');
      assert.equal(await main.page.locator('.rail').count(), 0);
      await assertClean(main);
    }
    await context.close();
  } finally {
    await broken.dispose();
  }
});

// The setup wizard and the bots page against the program and the fake QQ platform. They share
// the program and run in order: the wizard creates the first bot, the bots page works on it.
const botId = '1020304050';

test('the wizard refuses missing and wrong credentials and connects the first bot with right ones', async () => {
  const context = await browser.newContext();
  const main = await watchedPage(context);
  const page = main.page;
  await page.goto(program.url);
  await page.locator('.connect-form').waitFor({ timeout: limitMs });
  const connect = page.getByRole('button', { name: '连接机器人' });
  const refusals = [
    ['', '', '请填写 QQ 开放平台的 AppID 和 AppSecret'],
    [botId, '   ', '请填写 QQ 开放平台的 AppID 和 AppSecret'],
    [botId, 'wrong-secret', 'QQ AppID 或 AppSecret 无效，请检查后重试'],
  ];
  for (const [id, secret, text] of refusals) {
    await page.locator('input[name="setup_app_id"]').fill(id);
    await page.locator('input[name="setup_app_secret"]').fill(secret);
    await connect.click();
    await page
      .locator('.result-error .connect-detail', { hasText: text })
      .waitFor({ timeout: limitMs });
  }
  // Nothing was created by a refusal.
  assert.equal(await page.locator('.connect-form').count(), 1);

  await page.locator('input[name="setup_app_secret"]').fill(acceptedSecret);
  await connect.click();
  await page
    .locator('.result-ok .connect-detail', { hasText: '机器人已连接，快速开始已完成' })
    .waitFor({ timeout: limitMs });
  await page.locator('.toast', { hasText: '机器人 102***050 已连接' }).waitFor();
  assert.equal(await page.locator('input[name="setup_app_secret"]').count(), 0);
  await page
    .locator('.tile', { hasText: 'QQ 机器人' })
    .locator('.tile-text', { hasText: '运行中' })
    .waitFor();
  await assertClean(main);
  await context.close();
});

async function openBotsPage(page) {
  await page.goto(program.url);
  await page.locator('.rail-btn[data-page="bots"]').click();
  await page.locator('.page-bots').waitFor({ timeout: limitMs });
}

test('the bots page: refused creates, edit, stop, start and delete; the bots outlive a restart', async () => {
  const context = await browser.newContext();
  const main = await watchedPage(context);
  const page = main.page;
  await openBotsPage(page);
  const detail = page.locator('.bot-detail');
  await detail.locator('.pill', { hasText: '运行中' }).waitFor({ timeout: limitMs });

  await page.getByRole('button', { name: '新增机器人' }).click();
  const dialog = page.getByRole('dialog');
  const refusals = [
    ['', 'x', '请输入机器人 AppID'],
    ['2030405060', '', '请输入 AppSecret'],
    [botId, 'x', '机器人 102***050 已存在'],
  ];
  for (const [id, secret, text] of refusals) {
    await dialog.locator('input[name="bot_id"]').fill(id);
    await dialog.locator('input[name="app_secret"]').fill(secret);
    await dialog.getByRole('button', { name: '创建机器人' }).click();
    await page.locator('.toast', { hasText: text }).waitFor({ timeout: limitMs });
  }
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.bot-row').count(), 1);

  // The wizard subscribed three kinds of events; the edit adds a fourth.
  await detail.locator('.facts dd', { hasText: '3 项' }).waitFor();
  await detail.getByRole('button', { name: '编辑' }).click();
  await dialog.locator('label.intent[title="interaction"] input').check();
  await dialog.getByRole('button', { name: '保存修改' }).click();
  await page
    .locator('.toast', { hasText: '机器人 102***050 配置已更新' })
    .waitFor({ timeout: limitMs });
  await dialog.waitFor({ state: 'detached' });
  await detail.locator('.facts dd', { hasText: '4 项' }).waitFor();

  await detail.getByRole('button', { name: '停止' }).click();
  await page.locator('.toast', { hasText: '102***050 已停止' }).waitFor({ timeout: limitMs });
  await detail.locator('.facts dd', { hasText: '离线' }).waitFor();
  await detail.getByRole('button', { name: '启动' }).click();
  await page.locator('.toast', { hasText: '102***050 已启动' }).waitFor({ timeout: limitMs });
  await detail.locator('.pill', { hasText: '运行中' }).waitFor({ timeout: limitMs });
  await assertClean(main);
  await context.close();

  // The configuration outlives the program.
  await program.stop();
  await program.start();
  const again = await browser.newContext();
  const second = await watchedPage(again);
  await openBotsPage(second.page);
  const kept = second.page.locator('.bot-detail');
  await kept.locator('.bot-id', { hasText: '102***050' }).waitFor({ timeout: limitMs });
  await kept.locator('.facts dd', { hasText: '4 项' }).waitFor();
  // A second console whose clock stands still keeps showing the bot after it is deleted.
  const staleContext = await browser.newContext();
  const stale = await watchedPage(staleContext);
  // The stale console's command requests still waiting for their answer.
  const inFlight = new Set();
  stale.page.on('request', (r) => r.url().includes('/__shell/invoke/') && inFlight.add(r));
  stale.page.on('requestfinished', (r) => inFlight.delete(r));
  stale.page.on('requestfailed', (r) => inFlight.delete(r));
  await stale.page.clock.install();
  await openBotsPage(stale.page);
  const gone = stale.page.locator('.bot-detail');
  await gone.locator('.pill', { hasText: '运行中' }).waitFor({ timeout: limitMs });
  // Its clock stops, and a refresh it sent before must be answered before the bot is deleted.
  await pauseClock(stale.page);
  await waitFor(() => inFlight.size === 0, "the stale console's last refresh");

  await kept.getByRole('button', { name: '删除' }).click();
  await second.page.getByRole('dialog').getByRole('button', { name: '确认删除' }).click();
  await second.page
    .locator('.toast', { hasText: '机器人 102***050 已删除' })
    .waitFor({ timeout: limitMs });

  // Every action of the stale console on the deleted bot is refused with the program's words.
  await gone.getByRole('button', { name: '编辑' }).click();
  await stale.page.getByRole('dialog').getByRole('button', { name: '保存修改' }).click();
  await stale.page
    .locator('.toast', { hasText: '机器人 102***050 未在配置中' })
    .waitFor({ timeout: limitMs });
  await stale.page.getByRole('dialog').getByRole('button', { name: '取消' }).click();
  await gone.getByRole('button', { name: '停止' }).click();
  await stale.page
    .locator('.toast', { hasText: '机器人 1020304050 不存在' })
    .waitFor({ timeout: limitMs });
  await gone.getByRole('button', { name: '删除' }).click();
  await stale.page.getByRole('dialog').getByRole('button', { name: '确认删除' }).click();
  // The edit's toast still shows: the stale clock keeps it.
  await stale.page
    .locator('.toast', { hasText: '机器人 102***050 未在配置中' })
    .nth(1)
    .waitFor({ timeout: limitMs });
  await assertClean(stale);
  await staleContext.close();
  // With the last bot gone, the page's first overview without bots leads to the setup page.
  await second.page.locator('.connect-form').waitFor({ timeout: limitMs });
  await assertClean(second);
  await again.close();

  // A deleted bot stays deleted.
  await program.stop();
  await program.start();
  const third = await browser.newContext();
  const last = await watchedPage(third);
  await last.page.goto(program.url);
  await last.page.locator('.connect-form').waitFor({ timeout: limitMs });
  await last.page.locator('.rail-btn[data-page="bots"]').click();
  await last.page.locator('.empty-title', { hasText: '暂无机器人' }).waitFor({ timeout: limitMs });
  await assertClean(last);
  await third.close();
});

// The program restarted on the same port has a new token: a console tab still open says that its
// session no longer holds, that the program may have restarted, and where the new address is,
// instead of failing call by call; reloaded, it gets the same words from the shell. (Its cookie
// may as well have been changed by another server of 127.0.0.1: the words say both.) The stopped
// program left no address behind.
test('a console tab open across a restart says its session ended, why it may have, and where its new address is', async () => {
  const context = await browser.newContext();
  const main = await watchedPage(context);
  await main.page.goto(program.url);
  await expectReady(main.page);
  const port = new URL(program.url).port;

  await program.stop();
  await assert.rejects(readFile(join(program.root, 'data', 'console.url')), { code: 'ENOENT' });
  await program.start({ VELKOR_WEB_PORT: port });
  assert.equal(new URL(program.url).port, port);

  const notice = main.page.locator('.session-ended');
  await notice.waitFor({ timeout: limitMs });
  const said = await notice.textContent();
  for (const part of ['程序重新启动过', '其他页面', '标准输出', 'data/console.url'])
    assert.ok(said.includes(part), said);

  const reply = await main.page.reload();
  assert.equal(reply.status(), 401);
  assert.match(await main.page.textContent('body'), /程序重新启动过/);
  await context.close();
});

test('a console tab without periodic refresh still says at once that the program stopped, and each page why it has no data', async () => {
  const stopping = await startProgram(fakeQq.env);
  try {
    const context = await browser.newContext();
    // No periodic refresh: only the broken event stream can tell the page that the program ended.
    await context.addInitScript(() =>
      localStorage.setItem(
        'velkor-console.settings.v1',
        JSON.stringify({ prefs: { autoRefresh: false } }),
      ),
    );
    const { page } = await watchedPage(context);
    await page.goto(stopping.url);
    await expectReady(page, stopping);
    await page.locator('.rail-btn[data-page="bots"]').click();
    await page.locator('.empty-title', { hasText: '暂无机器人' }).waitFor({ timeout: limitMs });

    await stopping.stop();
    await page.locator('.conn-word', { hasText: '异常' }).waitFor({ timeout: limitMs });
    const failed = page.locator('.load-failed');
    await failed.locator('.empty-title', { hasText: '机器人列表加载失败' }).waitFor();
    assert.equal(await page.locator('.empty:not(.load-failed)').count(), 0);
    await context.close();
  } finally {
    await stopping.dispose();
  }
});

test('with no cloud platform the console opens in full, a bot made on the bots page runs, and the platform and store pages say how to configure one', async () => {
  const fresh = await startProgram(fakeQq.env);
  try {
    const context = await browser.newContext();
    const main = await watchedPage(context);
    const { page } = main;
    const asked = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/__shell/invoke/fw_request'))
        asked.push(JSON.parse(r.postData() ?? '{}').path);
    });
    // An empty folder: the full view at once, on the setup page, with no gate over it.
    await page.goto(fresh.url);
    await expectReady(page, fresh);
    await page.locator('.tb-page', { hasText: '快速开始' }).waitFor();
    await page.locator('.connect-form').waitFor();
    assert.equal(await page.locator('.agreement-gate').count(), 0);

    const secondBot = '3040506070';
    await page.locator('.rail-btn[data-page="bots"]').click();
    await page.locator('.empty-title', { hasText: '暂无机器人' }).waitFor({ timeout: limitMs });
    await page.getByRole('button', { name: '新增机器人' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('input[name="bot_id"]').fill(secondBot);
    await dialog.locator('input[name="app_secret"]').fill(acceptedSecret);
    await dialog.getByRole('button', { name: '创建机器人' }).click();
    await page
      .locator('.toast', { hasText: '机器人 304***070 已创建' })
      .waitFor({ timeout: limitMs });
    await page.locator('.bot-detail .pill', { hasText: '运行中' }).waitFor({ timeout: limitMs });

    // The program refuses a sign-in with the text the pages show.
    const refused = await fresh.fw('POST', '/api/platform/login', {
      username: 'operator',
      password: 'x',
    });
    assert.equal(refused.ok, false, JSON.stringify(refused));
    assert.equal(refused.reason_code, 'PLATFORM_NOT_CONFIGURED');
    for (const way of ['VELKOR_PLATFORM_ENDPOINT', '-DVELKOR_DEFAULT_PLATFORM_ENDPOINT']) {
      assert.ok(refused.detail.includes(way), `${way} in ${refused.detail}`);
    }
    // Nothing the operator runs sets a setting: the text names none.
    assert.ok(!refused.detail.includes('platform.endpoint'), refused.detail);
    await page.locator('.rail-btn[data-page="platform"]').click();
    await page.locator('.page-platform .platform-absent-text').waitFor({ timeout: limitMs });
    assert.equal(
      await page.locator('.page-platform .platform-absent-text').textContent(),
      refused.detail,
    );
    assert.equal(await page.locator('.page-platform .page-head .pill').textContent(), '未配置');
    assert.equal(await page.locator('.platform-login').count(), 0);
    await page.locator('.rail-btn[data-page="store"]').click();
    assert.equal(
      await page.locator('.page-store .platform-absent-text').textContent({ timeout: limitMs }),
      refused.detail,
    );
    assert.equal(await page.locator('.page-store .page-sub').textContent(), '商店的应用来自云平台');
    assert.equal(await page.locator('.store-signin').count(), 0);

    // Nothing of the platform was asked for or shown: no update notice, agreements or store.
    assert.deepEqual(
      asked.filter((p) => /^\/api\/platform\/(update-state|agreements|store\/)/.test(p)),
      [],
    );
    assert.ok(asked.includes('/api/platform/status'), asked.join('\n'));
    assert.equal(await page.locator('.announcement, .update-banner').count(), 0);
    await assertClean(main);
    await context.close();
  } finally {
    await fresh.dispose();
  }
});
