// The live log page. Against the real executable: records arrive through log_stream and the
// shell's panel-log events, the newest 200 are replayed on opening, events injected into the
// pipeline become event rows, and filters, pause, search, export and the detail dialog act on
// them; tabs lose no record when the tab holding the shared stream closes while the fake QQ
// platform sends messages. Against a scripted shell (desktop mode on the test's server,
// Playwright's clock): the records the program never sends (bursts, broken texts, odd levels),
// the stored columns and where the toasts stand.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  consoleReady,
  assertClean,
  closeAll,
  frameworkStarted,
  launchBrowser,
  limitMs,
  pauseClock,
  scriptedShell,
  startFakeQq,
  startPageServer,
  startProgram,
  waitFor,
  watchedPage,
} from './harness.mjs';
import { assertIsolated, hostileTexts } from './hostile_text.mjs';
import { exportLine, rowFromText } from '../../frontend/src/logs.js';

let browser;
let program;
let server;

before(async () => {
  // No cloud platform, so the console opens without the agreement gate.
  [browser, program, server] = await Promise.all([
    launchBrowser(),
    startProgram(),
    startPageServer(),
  ]);
  await frameworkStarted(program);
});

after(async () => {
  await closeAll(
    () => browser?.close(),
    () => program?.dispose(),
    () => server?.close(),
  );
});

const rowTexts = (page) => page.locator('.log-row .log-msg').allTextContents();
const counter = async (page) =>
  (await page.locator('.log-count').textContent()).split(' / ').map(Number);

// Injects one platform event into the running program's pipeline through the page's shell.
function inject(page, eventType, data) {
  return page.evaluate(
    async ([t, d]) =>
      JSON.parse(
        await window.__VELKOR_SHELL__.invoke('fw_request', {
          method: 'POST',
          path: '/api/debug/inject',
          body: JSON.stringify({
            bot_id: '102030405060',
            event_type: t,
            data: d,
          }),
        }),
      ),
    [eventType, data],
  );
}

const c2c = (content, openid = 'user-openid-0123456789') => ({
  id: `m-${content}`,
  content,
  author: { user_openid: openid },
  timestamp: '2026-01-01T00:00:00+08:00',
});

// The end of the program's log files, for a failure message.
async function programLog() {
  const folder = join(program.root, 'logs');
  const names = await readdir(folder).catch(() => []);
  let text = '';
  for (const name of names.sort()) {
    text += await readFile(join(folder, name), 'utf8').catch(() => '');
  }
  return text.slice(-8000);
}

describe('against the program', () => {
  let context;
  let watched;
  let page;

  before(async () => {
    context = await browser.newContext({ acceptDownloads: true });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: new URL(program.url).origin,
    });
    watched = await watchedPage(context);
    page = watched.page;
    await page.goto(program.url);
    await consoleReady(page, program);
    await page.evaluate(() => {
      window.location.hash = '#/logs';
    });
    try {
      await page
        .locator('.page-logs .pill', { hasText: '流式连接中' })
        .waitFor({ timeout: limitMs });
    } catch (failure) {
      const shown = await page
        .locator('.page-logs')
        .innerText({ timeout: 1000 })
        .catch(() => '(no logs page)');
      throw new Error(
        `the log stream did not start: ${failure.message}\nthe page shows:\n${shown}\n` +
          `the program printed:\n${program.output}\nits log:\n${await programLog()}`,
      );
    }
  });

  after(async () => {
    await assertClean(watched);
    await context.close();
  });

  test('start-up records replay on opening and injected events become event rows shown as text', async () => {
    // The program's own start-up records were sent before the page opened: they are replayed.
    await waitFor(async () => (await counter(page))[1] > 0, 'replayed records');
    const reply = await inject(
      page,
      'C2C_MESSAGE_CREATE',
      c2c('<img src=x onerror="window.__hit=1">你好'),
    );
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const row = page.locator('.log-row.log-event', { hasText: '你好' });
    await row.waitFor({ timeout: limitMs });
    assert.equal(
      await row.locator('.log-msg').textContent(),
      '<img src=x onerror="window.__hit=1">你好',
    );
    assert.equal(await page.locator('.log-table img').count(), 0);
    assert.equal(await row.locator('.col-type').textContent(), '单聊消息');
    assert.equal(await row.locator('.col-type span').getAttribute('title'), 'C2C_MESSAGE_CREATE');
    assert.equal(await row.locator('.col-bot').textContent(), '102***060');
    assert.equal(await row.locator('.col-scene').textContent(), '单聊');
    assert.equal(await row.locator('.col-sender').textContent(), 'user-o***6789');
    assert.equal(await row.getAttribute('title'), '双击浏览原始数据');
    assert.equal(await page.evaluate(() => window.__hit), undefined);

    // The detail dialog with its JSON view.
    await row.dblclick();
    const dialog = page.locator('.modal');
    await dialog.locator('h3', { hasText: '事件详情 · 单聊消息' }).waitFor();
    const terms = await dialog.locator('.log-terms dt').allTextContents();
    assert.deepEqual(terms, ['时间', '级别', '事件类型', '机器人', '场景', '发送人', '目标']);
    assert.equal(
      await dialog.locator('.log-terms dd').nth(3).textContent(),
      '102***060（102***060）',
    );
    // Depth 2 open by default: the root and "author" are open, so the openid line is shown.
    await dialog
      .locator('.js-line', { hasText: 'user_openid: "user-openid-0123456789"' })
      .waitFor();
    await dialog.getByRole('button', { name: '全部折叠' }).click();
    assert.match(await dialog.locator('.json-tree').textContent(), /^▾\{.*author: \{ 1 项 \}/);
    await dialog.getByRole('button', { name: '全部展开' }).click();
    await dialog.locator('.js-line', { hasText: 'user_openid' }).waitFor();
    await dialog.locator('.js-toggle', { hasText: 'author' }).click();
    assert.equal(await dialog.locator('.js-line', { hasText: 'user_openid' }).count(), 0);
    await dialog.getByRole('button', { name: '复制 JSON' }).click();
    await page.locator('.toast-ok', { hasText: '原始数据已复制到剪贴板' }).waitFor();
    const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
    assert.equal(copied.content, '<img src=x onerror="window.__hit=1">你好');
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      JSON.stringify(copied, null, 2),
    );
    await dialog.getByRole('button', { name: '关闭' }).click();

    // An ordinary record opens the log dialog with its message.
    await page.locator('.log-row:not(.log-event)').last().dblclick();
    await page.locator('.modal h3', { hasText: '日志详情' }).waitFor();
    assert.equal(await page.locator('.modal .log-terms dt').last().textContent(), '来源');
    await page.locator('.modal pre').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.modal-mask').waitFor({ state: 'detached' });
  });

  test('filters, search, pause and resume, and the export of the shown rows', async () => {
    await inject(page, 'GROUP_AT_MESSAGE_CREATE', {
      id: 'g1',
      content: 'group hello',
      group_openid: 'group-openid-0001',
      author: { member_openid: 'member-1' },
    });
    await page.locator('.log-row', { hasText: 'group hello' }).waitFor({ timeout: limitMs });

    await page.selectOption('.log-type', 'GROUP_AT_MESSAGE_CREATE');
    await waitFor(
      async () => (await rowTexts(page)).every((t) => t === 'group hello'),
      'type filter',
    );
    await page.selectOption('.log-type', '__EV__');
    await page.selectOption('.log-scene', 'c2c');
    await waitFor(async () => {
      const texts = await rowTexts(page);
      return texts.length > 0 && texts.every((t) => t.includes('你好'));
    }, 'scene filter');
    await page.selectOption('.log-type', 'ALL');
    await page.selectOption('.log-scene', 'ALL');
    await page.locator('.seg-btn', { hasText: 'WARN' }).click();
    await waitFor(
      async () =>
        (await page.locator('.log-row .col-level').allTextContents()).every((t) => t === 'WARN'),
      'the WARN filter',
    );
    await page.locator('.seg-btn', { hasText: '全部' }).click();
    // Search looks in the message, the source, the summary and the sender.
    await page.fill('.log-search', 'MEMBER-1');
    await waitFor(
      async () => (await rowTexts(page)).join('|') === 'group hello',
      'search by sender',
    );
    await page.fill('.log-search', '');

    // Paused: records arriving now are never shown, also not after resuming. A second listener
    // on the same log event tells when the paused record has reached the page, so resuming
    // cannot overtake it.
    await page.evaluate(() => {
      window.__logSeen = [];
      window.__VELKOR_SHELL__.listen('panel-log', (m) => window.__logSeen.push(String(m.payload)));
    });
    await page.getByRole('button', { name: '暂停' }).click();
    await inject(page, 'C2C_MESSAGE_CREATE', c2c('while paused'));
    await waitFor(
      () => page.evaluate(() => window.__logSeen.some((t) => t.includes('while paused'))),
      'the paused record reaching the page',
    );
    await page.getByRole('button', { name: '继续' }).click();
    await inject(page, 'C2C_MESSAGE_CREATE', c2c('after resume'));
    await page.locator('.log-row', { hasText: 'after resume' }).waitFor({ timeout: limitMs });
    assert.equal(await page.locator('.log-row', { hasText: 'while paused' }).count(), 0);

    // The export writes the shown rows as plain text under a safe file name.
    await page.selectOption('.log-type', '__EV__');
    await waitFor(
      async () => (await page.locator('.log-row:not(.log-event)').count()) === 0,
      'the event filter',
    );
    const [shown] = await counter(page);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '导出' }).click(),
    ]);
    assert.match(
      download.suggestedFilename(),
      /^velkor-logs-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.log$/,
    );
    const text = await readFile(await download.path(), 'utf8');
    const lines = text.split('\n');
    assert.equal(lines.length, shown);
    assert.match(
      lines.find((l) => l.includes('group hello')),
      /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z EVENT \[GROUP_AT_MESSAGE_CREATE\] bot=102030405060 scene=group sender=member-1 group hello$/,
    );
    assert.ok(
      lines.some((l) =>
        l.endsWith('sender=user-openid-0123456789 <img src=x onerror="window.__hit=1">你好'),
      ),
    );
    await page.locator('.toast-ok', { hasText: `已导出 ${shown} 条日志` }).waitFor();
    await page.selectOption('.log-type', 'ALL');

    // "清空" empties the table.
    await page.getByRole('button', { name: '清空' }).click();
    await page.locator('.page-logs .empty-title', { hasText: '暂无日志' }).waitFor();
  });

  test('opening the page again replays only the newest 200 records', async () => {
    for (let i = 0; i < 210; i += 1) await inject(page, 'C2C_MESSAGE_CREATE', c2c(`seq-${i}`));
    await page.locator('.log-row', { hasText: 'seq-209' }).waitFor({ timeout: limitMs });
    await page.evaluate(() => {
      window.location.hash = '#/stats';
    });
    await page.locator('.page-stats').waitFor();
    await page.evaluate(() => {
      window.location.hash = '#/logs';
    });
    await page.locator('.log-row', { hasText: 'seq-209' }).waitFor({ timeout: limitMs });
    const [, total] = await counter(page);
    assert.ok(total >= 200 && total < 210, `replayed ${total}`);
    await page.fill('.log-search', 'seq-');
    await waitFor(async () => (await counter(page))[0] > 0, 'search for seq-');
    const [matching] = await counter(page);
    assert.ok(matching <= 200, `matching ${matching}`);
    await page.fill('.log-search', 'seq-0');
    await page.locator('.page-logs .empty-title', { hasText: '暂无日志' }).waitFor();
    await page.fill('.log-search', '');
  });
});

// The program stops (SIGTERM): its event stream, which carries the lines, breaks, and the browser
// keeps trying to open it again. The badge says so at once, with the page's clock standing
// still: no later poll or refresh is what tells it.
test('the badge says the stream is interrupted as soon as the program stops', async () => {
  const stopping = await startProgram();
  try {
    const context = await browser.newContext();
    const { page } = await watchedPage(context);
    await page.clock.install();
    await page.goto(stopping.url);
    await consoleReady(page, stopping);
    await page.evaluate(() => {
      window.location.hash = '#/logs';
    });
    const pill = page.locator('.page-logs .pill');
    await pill.filter({ hasText: '流式连接中' }).waitFor({ timeout: limitMs });
    await pauseClock(page);
    await stopping.stop();
    await waitFor(
      async () => (await pill.textContent()) === '连接已中断',
      async () => `the badge to say 连接已中断 (it says ${await pill.textContent()})`,
    );
    assert.equal(await pill.getAttribute('class'), 'pill pill-bad');
    await context.close();
  } finally {
    await stopping.dispose();
  }
});

// Each tab that opens the log page asks the program for the recent records, while the program
// sends new ones to every tab through the one shared stream: no tab may get another tab's
// history. Eight tabs open the page one after another (each opening while the earlier ones
// listen), then an event is logged; each tab's whole table, read through its export, holds the
// program's records once each, in the program's order.
test('eight tabs that each open the log page show each record once, in order', async () => {
  const own = await startProgram();
  try {
    await frameworkStarted(own);
    const context = await browser.newContext({ acceptDownloads: true });
    const tabs = [];
    for (let i = 0; i < 8; i += 1) {
      const tab = await watchedPage(context);
      await tab.page.goto(own.url);
      await consoleReady(tab.page, own);
      await tab.page.evaluate(() => {
        window.location.hash = '#/logs';
      });
      await tab.page
        .locator('.page-logs .pill', { hasText: '流式连接中' })
        .waitFor({ timeout: limitMs });
      tabs.push(tab);
    }
    await own.fw('POST', '/api/debug/inject', {
      bot_id: '102030405060',
      event_type: 'C2C_MESSAGE_CREATE',
      data: c2c('after-all-tabs'),
    });
    const tables = [];
    for (const [i, { page }] of tabs.entries()) {
      await page.locator('.log-row', { hasText: 'after-all-tabs' }).waitFor({ timeout: limitMs });
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('button', { name: '导出' }).click(),
      ]);
      const lines = (await readFile(await download.path(), 'utf8')).split('\n');
      const [shown, total] = await counter(page);
      assert.equal(
        lines.length,
        total,
        `tab ${i}: ${shown} / ${total} rows, ${lines.length} exported`,
      );
      tables.push(lines);
    }

    // The program's own list, oldest first: it holds fewer records than it answers, so it
    // begins with its first record.
    const answer = await tabs[0].page.evaluate(() =>
      window.__VELKOR_SHELL__.invoke('log_stream', {}),
    );
    assert.equal(JSON.parse(answer[0]).seq, 1, `the answer begins with ${answer[0]}`);
    const program = answer.map((text, i) => exportLine(rowFromText(text, i, 0)));
    for (const [i, lines] of tables.entries()) {
      assert.deepEqual(
        lines,
        program.slice(0, lines.length),
        `tab ${i} shows ${lines.length} rows`,
      );
    }
    for (const tab of tabs) await assertClean(tab);
    await context.close();
  } finally {
    await own.dispose();
  }
});

// The tabs share one event stream, held by one tab. That tab closes while records are logged:
// the stream passes to another tab, which opens it anew, and the records logged meanwhile reach
// no tab through it. Each remaining tab sees the gap in the records' numbers, or the stream open
// again, and asks the program for what it missed: each tab's whole table, read through its
// export, holds every record the program logged from its first row on, once each, in order.
test('a tab holding the shared stream closes while records are logged: the other tabs miss none and show none twice', async () => {
  const secret = 'logs-secret';
  const botId = '1020304050';
  const messages = 20;
  const fakeQq = await startFakeQq(secret);
  const own = await startProgram(fakeQq.env);
  try {
    await frameworkStarted(own);
    const created = await own.fw('POST', '/api/bots/create', {
      bot_id: botId,
      app_secret: secret,
      sandbox: false,
      intents: 2 ** 25,
    });
    assert.equal(created.ok, true, JSON.stringify(created));
    await waitFor(
      async () => (await own.fw('GET', '/api/overview')).bots[0]?.state === 'running',
      async () =>
        `the bot's session to run: ${JSON.stringify(await own.fw('GET', '/api/overview'))}`,
    );
    const context = await browser.newContext({ acceptDownloads: true });
    const tabs = [];
    for (let i = 0; i < 3; i += 1) {
      const tab = await watchedPage(context);
      await tab.page.goto(own.url);
      await consoleReady(tab.page, own);
      await tab.page.evaluate(() => {
        window.location.hash = '#/logs';
      });
      await tab.page
        .locator('.page-logs .pill', { hasText: '流式连接中' })
        .waitFor({ timeout: limitMs });
      tabs.push(tab);
    }
    // The first tab took the console's lock first, and holds the stream while it lives.
    const held = () =>
      tabs[1].page.evaluate(async () => (await navigator.locks.query()).held.length);
    assert.equal(await held(), 1, 'one tab holds the stream');

    // The platform sends the messages 50 ms apart, the holder closing after the fifth; the
    // pacing only spreads them over the change of holder, nothing waits on it.
    const pace = () => new Promise((resolve) => setTimeout(resolve, 50));
    for (let i = 0; i < messages; i += 1) {
      fakeQq.injectGroupMessage('group-1', `through-the-change ${i}`);
      if (i === 4) await tabs[0].page.close();
      await pace();
    }
    const remaining = tabs.slice(1);

    // The program's own records, all of them: it still holds every one since it started.
    const logged = async () => {
      const url = new URL(own.url);
      const reply = await fetch(`${url.origin}/__shell/invoke/log_stream`, {
        method: 'POST',
        headers: {
          Authorization: `Bearer ${url.searchParams.get('token')}`,
          Origin: url.origin,
          'Content-Type': 'application/json',
        },
        body: JSON.stringify({ after_seq: 0 }),
      });
      const { ok } = await reply.json();
      assert.equal(ok.missed, 0, 'the program holds every record it logged');
      return ok.records;
    };
    const last = `through-the-change ${messages - 1}`;
    await waitFor(
      async () => (await logged()).some((text) => text.includes(last)),
      'the last message in the program',
    );
    for (const { page } of remaining) {
      await page.locator('.log-row', { hasText: last }).waitFor({ timeout: limitMs });
    }
    assert.equal(await held(), 1, 'another tab holds the stream');

    const tables = [];
    for (const { page } of remaining) {
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('button', { name: '导出' }).click(),
      ]);
      tables.push((await readFile(await download.path(), 'utf8')).split('\n'));
    }
    // Read after the tables: it holds every record they may show.
    const program = (await logged()).map((text, i) => exportLine(rowFromText(text, i, 0)));
    for (const [i, lines] of tables.entries()) {
      const tab = `tab ${i + 1}`;
      const from = program.indexOf(lines[0]);
      assert.ok(from >= 0, `${tab} begins with ${lines[0]}, which the program never logged`);
      const span = program.slice(from, from + lines.length);
      assert.deepEqual(
        {
          missing: span.filter((line) => !lines.includes(line)),
          twice: lines.filter((line, at) => lines.indexOf(line) !== at),
        },
        { missing: [], twice: [] },
        `${tab}: ${lines.length} rows from the program's record ${from} of ${program.length}`,
      );
      assert.deepEqual(lines, span, `${tab}: the rows in the program's order`);
      for (let n = 0; n < messages; n += 1) {
        const rows = lines.filter((line) => line.endsWith(` through-the-change ${n}`));
        assert.equal(rows.length, 1, `${tab}: ${rows.length} rows of message ${n}`);
      }
    }
    for (const tab of remaining) await assertClean(tab);
    await context.close();
  } finally {
    await closeAll(
      () => own.dispose(),
      () => fakeQq.dispose(),
    );
  }
});

// ---- a scripted shell ----

const overview = {
  framework_version: '1.0.4',
  bots: [
    {
      bot_id: '998877665544',
      nickname: ' 值班机器人 ',
      state: 'running',
      apps: [],
    },
  ],
  apps: [],
  sys: {},
  uptime_ms: 1,
};

async function scriptedLogPage({
  shownOverview = overview,
  storage = {},
  logStream = () => ({ ok: null }),
  viewport,
  refusedEvents = [],
} = {}) {
  const ctx = await browser.newContext({
    acceptDownloads: true,
    ...(viewport ? { viewport } : {}),
  });
  const watched = await watchedPage(ctx);
  const answers = {
    '/api/overview': shownOverview,
    '/api/stats': {},
    '/api/stats/series': { buckets: [] },
    '/api/events/recent': { rows: [] },
    '/api/platform/status': { logged_in: true },
    '/api/platform/agree-status': { ok: true, needs_confirm: false },
  };
  const shell = await scriptedShell(
    watched.page,
    (name, args) => {
      if (name === 'log_stream') return logStream();
      if (name !== 'fw_request') return { ok: null };
      const answer = answers[args.path.split('?')[0]];
      return answer ? { ok: JSON.stringify(answer) } : { err: '未知接口' };
    },
    { refusedEvents },
  );
  await watched.page.addInitScript((entries) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem(
      'velkor-console.settings.v1',
      JSON.stringify({ prefs: { autoRefresh: false } }),
    );
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  await watched.page.clock.install();
  await watched.page.goto(`${server.base}/index.html#/logs`);
  await watched.page.locator('.page-logs').waitFor();
  const send = (records) =>
    watched.page.evaluate(
      (list) => list.forEach((r) => window.__testEmit('panel-log', r)),
      records,
    );
  return { ...watched, ctx, shell, send };
}

// The controls in view (buttons, links, fields, anything that takes focus) that lie under a
// toast, each with where it is and the toast over it.
function controlsUnderToasts(page) {
  return page.evaluate(() => {
    const box = (el) => el.getBoundingClientRect();
    const toasts = [...document.querySelectorAll('.toast')].map((t) => [t.textContent, box(t)]);
    const under = [];
    const controls = document.querySelectorAll(
      'button, a[href], input, select, textarea, summary, [role="button"], [tabindex]:not([tabindex="-1"])',
    );
    for (const control of controls) {
      if (control.closest('.toasts')) continue;
      const c = box(control);
      if (c.width === 0 || c.height === 0 || c.bottom <= 0 || c.top >= window.innerHeight) continue;
      for (const [text, t] of toasts) {
        if (c.left < t.right && t.left < c.right && c.top < t.bottom && t.top < c.bottom) {
          const at = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round).join(',');
          const name = (control.textContent || control.getAttribute('aria-label') || '').trim();
          under.push(
            `${control.tagName} "${name.slice(0, 20)}" at ${at(c)} under "${text}" at ${at(t)}`,
          );
        }
      }
    }
    return under;
  });
}

const record = (line, extra = {}) =>
  JSON.stringify({
    source: 'framework',
    level: 'INFO',
    line,
    ts: 1_767_225_600_000,
    ...extra,
  });

// Browser mode on the test's server: the lines come from an event stream of its own, which the
// test breaks (and keeps refusing while the browser tries again) and lets open again.
async function browserModeLogPage() {
  const ctx = await browser.newContext();
  const watched = await watchedPage(ctx);
  let stream = null;
  server.unreachable = false;
  server.api = ({ path }) => {
    if (path.startsWith('/api/logs/stream')) {
      return {
        stream: (response) => {
          response.write('retry: 1000\n\n');
          stream = response;
        },
      };
    }
    if (path.startsWith('/api/overview')) return { body: overview };
    if (path.startsWith('/api/platform/agree-status')) {
      return { body: { ok: true, needs_confirm: false } };
    }
    return { body: { ok: true } };
  };
  await watched.page.goto(`${server.base}/index.html#/logs`);
  return {
    ...watched,
    ctx,
    cut: () => {
      server.unreachable = true;
      stream.destroy();
    },
    restore: () => {
      server.unreachable = false;
    },
    send: (line) => stream.write(`data: ${line}\n\n`),
  };
}

// The shell object's stream is the web shell's: it says with window events that it broke and
// that it is open again.
async function shellLogPage() {
  const { page, send, ...rest } = await scriptedLogPage();
  const say = (event) => page.evaluate((e) => window.dispatchEvent(new CustomEvent(e)), event);
  return {
    page,
    ...rest,
    cut: () => say('velkor-shell-disconnected'),
    restore: () => say('velkor-shell-connected'),
    send: (line) => send([line]),
  };
}

describe('a stream that breaks and comes back', () => {
  test('the badge says 连接已中断 while the browser tries again, then 流式连接中 with lines again', async () => {
    for (const [name, open] of [
      ['shell object', shellLogPage],
      ['browser mode', browserModeLogPage],
    ]) {
      const { page, ctx, cut, restore, send, problems } = await open();
      const pill = page.locator('.page-logs .pill');
      const says = async (text) => {
        try {
          await pill.filter({ hasText: text }).waitFor();
        } catch (failure) {
          throw new Error(`${name}: the badge says ${await pill.textContent()}, not ${text}`, {
            cause: failure,
          });
        }
      };
      await says('流式连接中');
      await cut();
      await says('连接已中断');
      // The stream is not given up: no failure and no retry of the page's own.
      assert.equal(await page.locator('.page-logs .load-failed').count(), 0, name);
      await restore();
      await says('流式连接中');
      await send(record(`back: ${name}`));
      await page.locator('.log-row', { hasText: `back: ${name}` }).waitFor();
      // Requests the page made while the server was away failed; nothing else may be reported.
      assert.deepEqual(
        problems.filter((p) => !/Failed to load resource|net::ERR_/.test(p)),
        [],
        name,
      );
      await ctx.close();
    }
  });
});

describe('against a scripted shell', () => {
  test('a burst keeps the newest 1200 rows; broken texts, odd levels and broken event lines', async () => {
    const { page, ctx, send, ...watched } = await scriptedLogPage();
    await page.locator('.page-logs .pill', { hasText: '流式连接中' }).waitFor();
    // Time stands still: nothing is shown before the next flush.
    await pauseClock(page);
    await send(Array.from({ length: 2000 }, (_, i) => record(`burst ${i}`)));
    assert.deepEqual(await counter(page), [0, 0]);
    await page.clock.runFor(150);
    await waitFor(async () => (await counter(page))[1] === 1200, '1200 rows');
    // Only the visible rows are drawn, the newest at the end.
    const drawn = await page.locator('.log-row').count();
    assert.ok(drawn > 0 && drawn < 100, `drawn ${drawn}`);
    assert.equal((await rowTexts(page)).at(-1), 'burst 1999');
    await page.locator('.log-scroll').evaluate((el) => {
      el.scrollTop = 0;
    });
    await page.locator('.log-row', { hasText: 'burst 800' }).first().waitFor();
    assert.equal((await rowTexts(page))[0], 'burst 800');
    await page.getByRole('button', { name: '清空' }).click();

    const noLine = JSON.stringify({ source: 'app.x', level: 'info' });
    await send([
      'not json at all',
      noLine,
      record('EVENT {broken', { level: 'WARN' }),
      record('EVENT {"bot":"1"}', { level: 'trace' }),
      record('EVENT {"t":"C2C_MESSAGE_CREATE"}'),
      record(
        'EVENT {"t":"SOMETHING_NEW","bot":"998877665544","scene":"interaction","summary":""}',
        { level: 'error' },
      ),
      JSON.stringify({ line: 'bare' }),
    ]);
    await page.clock.runFor(150);
    await waitFor(async () => (await counter(page))[1] === 6, 'six rows');
    assert.deepEqual(await rowTexts(page), [
      noLine,
      'EVENT {broken',
      'EVENT {"bot":"1"}',
      'EVENT {"t":"C2C_MESSAGE_CREATE"}',
      '（无内容）',
      'bare',
    ]);
    assert.deepEqual(await page.locator('.log-row .col-type').allTextContents(), [
      '日志',
      '日志',
      '日志',
      '日志',
      'SOMETHING_NEW',
      '日志',
    ]);
    const event = page.locator('.log-row.log-event');
    assert.equal(await event.locator('.col-bot').textContent(), '值班机器人');
    assert.equal(await event.locator('.col-scene').textContent(), 'interaction');
    assert.equal(await event.locator('.col-sender').textContent(), '—');
    // Defaults of a record without members; a trace row drawn as info.
    const bare = page.locator('.log-row', { hasText: 'bare' });
    assert.equal(await bare.locator('.col-level').textContent(), 'INFO');
    assert.equal(
      await page
        .locator('.log-row', { hasText: 'EVENT {"bot":"1"}' })
        .locator('.lv-info')
        .textContent(),
      'TRACE',
    );

    await page.locator('.seg-btn', { hasText: 'WARN' }).click();
    assert.deepEqual(await rowTexts(page), ['EVENT {broken']);
    for (const choice of ['INFO', 'ERROR', 'DEBUG']) {
      await page.locator('.seg-btn', { hasText: choice }).click();
      assert.ok(!(await rowTexts(page)).includes('EVENT {"bot":"1"}'), choice);
    }
    await page.locator('.seg-btn', { hasText: '全部' }).click();
    assert.ok((await rowTexts(page)).includes('EVENT {"bot":"1"}'));

    // Export with a filter reports only the matching rows.
    await page.locator('.seg-btn', { hasText: 'ERROR' }).click();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '导出' }).click(),
    ]);
    const text = await readFile(await download.path(), 'utf8');
    assert.equal(
      text,
      '2026-01-01T00:00:00.000Z EVENT [SOMETHING_NEW] bot=998877665544 scene=interaction sender= ',
    );
    await page.locator('.toast-ok', { hasText: '已导出 1 条日志' }).waitFor();
    await assertClean({ page, ...watched });
    await ctx.close();
  });

  test('the column choice and widths are kept in local storage, with bad stored values ignored', async () => {
    const { page, ctx, send, ...watched } = await scriptedLogPage({
      storage: {
        'velkor-console.log-cols.v1': JSON.stringify(['nope', 'other']),
        'velkor-console.log-colw.v1': JSON.stringify({
          level: 30,
          type: 200,
          bot: 'wide',
        }),
      },
    });
    const headers = () => page.locator('.log-head .log-cell').allTextContents();
    assert.deepEqual(await headers(), ['时间', '级别', '类型', '机器人', '场景', '发送人', '内容']);
    const width = (key) =>
      page
        .locator(`.log-head [data-col="${key}"]`)
        .evaluate((el) => el.getBoundingClientRect().width);
    assert.equal(await width('level'), 62);
    assert.equal(await width('type'), 200);
    assert.equal(await width('bot'), 104);

    await page.getByRole('button', { name: '列' }).click();
    await page.locator('.col-panel input[name="module"]').check();
    await page.locator('.col-panel input[name="scene"]').uncheck();
    await page.locator('.log-tools h2, .page-head h2').first().click();
    assert.equal(await page.locator('.col-panel').count(), 0);
    assert.deepEqual(await headers(), ['时间', '级别', '类型', '机器人', '发送人', '来源', '内容']);
    // Stored after the page has drawn the change.
    const storedColumns = () =>
      page.evaluate(() => localStorage.getItem('velkor-console.log-cols.v1'));
    await waitFor(
      async () =>
        (await storedColumns()) === JSON.stringify(['level', 'type', 'bot', 'sender', 'module']),
      'the stored columns',
    );

    // Dragging a handle: the width follows the pointer, never below 48.
    const handle = page.locator('.log-head [data-col="bot"] .col-handle');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + 2, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + 32, box.y + 5);
    assert.equal(await width('bot'), 134);
    await page.mouse.move(box.x - 300, box.y + 5);
    await page.mouse.up();
    assert.equal(await width('bot'), 48);
    const widths = await waitFor(async () => {
      const stored = JSON.parse(
        await page.evaluate(() => localStorage.getItem('velkor-console.log-colw.v1')),
      );
      return stored?.bot === 48 ? stored : null;
    }, 'the stored widths');
    assert.equal(widths.type, 200);

    await page.reload();
    await page.locator('.page-logs').waitFor();
    assert.deepEqual(await headers(), ['时间', '级别', '类型', '机器人', '发送人', '来源', '内容']);
    assert.equal(await width('bot'), 48);
    await assertClean({ page, ...watched });
    await ctx.close();
  });

  test('the time column shows hh:mm:ss.mmm whole; a narrow window scrolls the table sideways, never the page', async () => {
    for (const viewport of [
      { width: 800, height: 600 },
      { width: 1240, height: 800 },
    ]) {
      const { page, ctx, send, ...watched } = await scriptedLogPage({
        viewport,
      });
      const where = `${viewport.width} x ${viewport.height}`;
      await page.locator('.page-logs .pill', { hasText: '流式连接中' }).waitFor();
      await send([
        record(
          `a message long enough to fill the content column of the live log ${'x'.repeat(80)}`,
        ),
        record(
          'EVENT {"t":"GROUP_AT_MESSAGE_CREATE","bot":"998877665544","scene":"group","sender":"ABCDEF0123456789","summary":"hi"}',
        ),
      ]);
      await page.clock.runFor(150);
      await waitFor(async () => (await counter(page))[1] === 2, 'two rows');

      const times = await page.locator('.log-row .log-cell:first-child').evaluateAll((cells) =>
        cells.map((c) => ({
          text: c.textContent,
          clipped: c.scrollWidth > c.clientWidth,
        })),
      );
      for (const time of times) {
        assert.match(time.text, /^\d\d:\d\d:\d\d\.\d{3}$/);
        assert.equal(time.clipped, false, `${where}: the time ${time.text} is cut off`);
      }
      const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(pageWidth <= viewport.width, `${where}: the page is ${pageWidth} px wide`);

      // Scrolled to its right end, the table shows the whole content column, its header above it.
      await page.locator('.log-scroll').evaluate((el) => {
        el.scrollLeft = el.scrollWidth;
      });
      const edges = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const table = box(document.querySelector('.log-table'));
        const head = box(document.querySelector('.log-head .log-cell:last-child'));
        const cell = box(document.querySelector('.log-row .log-msg'));
        return {
          table: [table.left, table.right],
          head: [head.left, head.right],
          cell: [cell.left, cell.right],
        };
      });
      assert.ok(
        edges.cell[0] >= edges.table[0] && edges.cell[1] <= edges.table[1] + 0.5,
        `${where}: the content column spans ${edges.cell} in a table spanning ${edges.table}`,
      );
      assert.deepEqual(
        edges.head.map(Math.round),
        edges.cell.map(Math.round),
        `${where}: the header of the content column over a cell at ${edges.cell}`,
      );
      await assertClean({ page, ...watched });
      await ctx.close();
    }
  });

  test('outside text in the table and the detail: controls and bidirectional characters as escapes, each piece isolated', async () => {
    const nickname = 'bot\u202eevil';
    const { page, ctx, send, ...watched } = await scriptedLogPage({
      shownOverview: {
        ...overview,
        bots: [{ bot_id: '998877665544', nickname, state: 'running', apps: [] }],
      },
    });
    await page.locator('.page-logs .pill', { hasText: '流式连接中' }).waitFor();
    // One log record and one event row per text: the event carries it as sender and content.
    const event = (text) =>
      `EVENT ${JSON.stringify({ t: 'C2C_MESSAGE_CREATE', bot: '998877665544', scene: 'c2c', sender: 'u-1', sender_name: text, summary: text })}`;
    await send(hostileTexts.flatMap(([text]) => [record(text), record(event(text))]));
    const total = 2 * hostileTexts.length;
    await waitFor(
      async () => (await counter(page))[1] === total,
      async () => `${total} rows, saw ${await counter(page)}`,
    );
    const shown = hostileTexts.map(([, escaped]) => escaped);
    assert.deepEqual(
      await page.locator('.log-row:not(.log-event) .log-msg').allTextContents(),
      shown,
    );
    assert.deepEqual(await page.locator('.log-row.log-event .log-msg').allTextContents(), shown);
    assert.deepEqual(await page.locator('.log-row.log-event .col-sender').allTextContents(), shown);
    for (const bot of await page.locator('.log-row.log-event .col-bot').allTextContents()) {
      assert.equal(bot, 'bot\\u{202e}evil');
    }
    assert.equal(
      await page.locator('.log-row:not(.log-event) .log-msg').first().getAttribute('title'),
      shown[0],
    );
    await assertIsolated(page.locator('.log-table'), 'the log table');

    // The detail of a record keeps its line breaks and escapes the rest.
    await page.locator('.log-row:not(.log-event)', { hasText: 'line\\nbreak' }).dblclick();
    assert.equal(
      await page.locator('.modal .log-pre').textContent(),
      'line\nbreak\\ttab\\rret\\0nul',
    );
    await page.keyboard.press('Escape');
    await page.locator('.log-row.log-event', { hasText: 'hello' }).dblclick();
    await assertIsolated(page.locator('.modal .log-terms'), 'the event detail');
    assert.ok((await page.locator('.modal .log-terms').textContent()).includes('bot\\u{202e}evil'));
    await page.keyboard.press('Escape');
    await assertClean({ page, ...watched });
    await ctx.close();
  });

  test('at 800 px the content column is in view: columns empty on every row are left out, the rest narrowed', async () => {
    const { page, ctx, send, ...watched } = await scriptedLogPage({
      viewport: { width: 800, height: 600 },
    });
    await page.locator('.page-logs .pill', { hasText: '流式连接中' }).waitFor();
    const headers = () => page.locator('.log-head .log-cell').allTextContents();
    // Where the content column's header and first cell lie in the table, not scrolled sideways.
    const contentInView = () =>
      page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const table = box(document.querySelector('.log-scroll'));
        const head = box(document.querySelector('.log-head .log-cell:last-child'));
        const cell = box(document.querySelector('.log-row .log-msg'));
        return {
          table: [table.left, table.right],
          head: [head.left, head.right],
          cell: [cell.left, cell.right],
          inView:
            head.left >= table.left &&
            head.right <= table.right + 0.5 &&
            head.right - head.left >= 159.5 &&
            Math.round(cell.left) === Math.round(head.left),
        };
      });
    await send([record('框架已启动'), record('应用加载完成 ms=12')]);
    await waitFor(async () => (await counter(page))[1] === 2, 'two rows');
    assert.deepEqual(await headers(), ['时间', '级别', '类型', '内容']);
    let seen = await contentInView();
    assert.ok(seen.inView, `log records only: ${JSON.stringify(seen)}`);

    // An event row gives the event columns something to show: they are back, narrowed.
    await send([
      record(
        'EVENT {"t":"GROUP_AT_MESSAGE_CREATE","bot":"998877665544","scene":"group","sender":"ABCDEF0123456789","summary":"hi"}',
      ),
    ]);
    await waitFor(async () => (await counter(page))[1] === 3, 'three rows');
    assert.deepEqual(await headers(), ['时间', '级别', '类型', '机器人', '场景', '发送人', '内容']);
    seen = await contentInView();
    assert.ok(seen.inView, `with an event row: ${JSON.stringify(seen)}`);
    // The stored choice is unchanged.
    assert.equal(
      await page.evaluate(() => localStorage.getItem('velkor-console.log-cols.v1')),
      JSON.stringify(['level', 'type', 'bot', 'scene', 'sender']),
    );
    await assertClean({ page, ...watched });
    await ctx.close();
  });

  // Toasts stand where they hide no control. The export's toast shows over the log page while
  // its buttons are pressed; the detail dialog's copy toast over the dialog; then five toasts
  // (the most the frame shows) stay, with the page's clock standing still, while every page is
  // opened under them. At two window sizes.
  test('toasts hide no control: the log page and its dialog while their toasts show, and every page under five toasts', async () => {
    const pages = [
      'dashboard',
      'setup',
      'bots',
      'apps',
      'store',
      'platform',
      'stats',
      'settings',
      'about',
    ];
    for (const viewport of [
      { width: 1280, height: 800 },
      { width: 800, height: 600 },
    ]) {
      const where = `${viewport.width} x ${viewport.height}`;
      const { page, ctx, send, ...watched } = await scriptedLogPage({
        viewport,
      });
      await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], {
        origin: server.base,
      });
      await page.locator('.page-logs .pill', { hasText: '流式连接中' }).waitFor();
      await pauseClock(page);
      await send([
        record(
          'EVENT {"t":"C2C_MESSAGE_CREATE","bot":"998877665544","scene":"c2c","sender":"u-1","summary":"hi","raw":{"content":"hi"}}',
        ),
      ]);
      await page.clock.runFor(150);
      await waitFor(async () => (await counter(page))[1] === 1, 'the event row');

      const exported = async () => {
        await Promise.all([
          page.waitForEvent('download'),
          page.getByRole('button', { name: '导出' }).click(),
        ]);
      };
      await exported();
      await page.locator('.toast', { hasText: '已导出 1 条日志' }).waitFor();
      assert.deepEqual(await controlsUnderToasts(page), [], `${where}, the log page`);
      await page.getByRole('button', { name: '暂停' }).click();
      await page.getByRole('button', { name: '继续' }).click();
      await page.getByRole('button', { name: '暂停' }).waitFor();

      await page.locator('.log-row.log-event').dblclick();
      await page.locator('.modal').getByRole('button', { name: '复制 JSON' }).click();
      await page.locator('.toast', { hasText: '原始数据已复制到剪贴板' }).waitFor();
      assert.deepEqual(await controlsUnderToasts(page), [], `${where}, the detail dialog`);
      await page.locator('.modal').getByRole('button', { name: '关闭' }).click();
      await page.locator('.modal-mask').waitFor({ state: 'detached' });

      for (let i = 0; i < 3; i += 1) await exported();
      await waitFor(
        async () => (await page.locator('.toast').count()) === 5,
        async () => `five toasts, saw ${await page.locator('.toast').count()}`,
      );
      assert.deepEqual(await controlsUnderToasts(page), [], `${where}, the log page`);
      for (const id of pages) {
        await page.evaluate((to) => {
          window.location.hash = `#/${to}`;
        }, id);
        await page.locator(`.page-${id}`).waitFor();
        await watched.shell.quiet(`the answers of the page ${id}`);
        assert.deepEqual(await controlsUnderToasts(page), [], `${where}, the page ${id}`);
      }
      assert.equal(await page.locator('.toast').count(), 5, `${where}: the toasts stayed`);
      await ctx.close();
    }
  });

  test('a stream that cannot start leaves the badge at 未连接 and says why with a retry, with nothing left unhandled', async () => {
    const cases = [
      {
        name: 'log_stream fails',
        options: { logStream: () => ({ err: '框架启动中，请稍候' }) },
        streams: 1,
        reason: '框架启动中，请稍候',
      },
      {
        name: 'the shell refuses the log event',
        options: { refusedEvents: ['panel-log'] },
        streams: 0,
        reason: '事件监听未获授权: panel-log',
      },
    ];
    for (const { name, options, streams, reason } of cases) {
      const { page, ctx, ...watched } = await scriptedLogPage(options);
      await page.locator('.page-logs .pill', { hasText: '未连接' }).waitFor();
      await page.clock.runFor(1000);
      await watched.shell.quiet();
      assert.equal(await page.locator('.page-logs .pill').textContent(), '未连接', name);
      assert.equal(
        watched.shell.invocations.filter((i) => i.name === 'log_stream').length,
        streams,
        name,
      );
      // Not the empty log's text: why the stream is missing, and a retry that starts it anew.
      const failed = page.locator('.page-logs .load-failed');
      assert.equal(await failed.locator('.empty-title').textContent(), '日志流未能连接', name);
      assert.equal(await failed.locator('.load-failed-reason').textContent(), reason, name);
      assert.equal(
        await page.locator('.page-logs .empty-title', { hasText: '暂无日志' }).count(),
        0,
      );
      await failed.getByRole('button', { name: '重试' }).click();
      await failed.locator('.load-failed-reason', { hasText: reason }).waitFor();
      const started = () => watched.shell.invocations.filter((i) => i.name === 'log_stream').length;
      await waitFor(
        () => started() === streams * 2,
        () => `${name}: ${started()} streams started, not ${streams * 2}`,
      );
      await assertClean({ page, ...watched });
      await ctx.close();
    }
  });
});
