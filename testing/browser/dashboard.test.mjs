// The dashboard, the statistics page and the float window page against the real executable: a
// bot served by the fake QQ platform, and a message log seeded by writing rows into the program's
// SQLite file while it runs. Timers of the pages run on Playwright's clock.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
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

const run = promisify(execFile);
const secret = 'dash-secret';
const botA = '1020304050';
const botB = '2233445566778';
const botC = '556677';
const hourMs = 3_600_000;
const dayMs = 24 * hourMs;

let fakeQq;
let program;
let browser;
let context;
let server;

before(async () => {
  // No cloud platform, so the console opens without the agreement gate.
  fakeQq = await startFakeQq(secret);
  [program, browser, server] = await Promise.all([
    startProgram(fakeQq.env),
    launchBrowser(),
    startPageServer(),
  ]);
  await frameworkStarted(program);
  context = await browser.newContext();
});

after(async () => {
  await closeAll(
    () => server?.close(),
    () => context?.close(),
    () => browser?.close(),
    () => program?.dispose(),
    () => fakeQq?.dispose(),
  );
});

// Rows [ageMs, bot, app, direction, status, detail, count] written into the message log; resolves
// with the time the ages count from.
async function seed(rows) {
  const now = Date.now();
  const quote = (v) => (v === null ? 'NULL' : `'${String(v).replaceAll("'", "''")}'`);
  const values = rows.flatMap(([age, bot, app, direction, status, detail, count = 1]) =>
    Array.from(
      { length: count },
      (_, i) =>
        `(${now - age - i}, ${quote(bot)}, ${quote(app)}, ${quote(direction)}, 'group', 'group-openid-1', ${quote(status)}, ${quote(detail)})`,
    ),
  );
  const sql = `INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status, detail) VALUES ${values.join(', ')};`;
  await run('sqlite3', ['-cmd', '.timeout 5000', join(program.root, 'db', 'velkor.db'), sql]);
  return now;
}

async function consolePage() {
  const watched = await watchedPage(context);
  const requests = [];
  watched.page.on('request', (r) => {
    if (r.url().includes('/__shell/invoke/'))
      requests.push({ command: r.url().split('/').pop(), body: r.postDataJSON() });
  });
  await watched.page.clock.install();
  await watched.page.goto(program.url);
  await consoleReady(watched.page, program);
  return { ...watched, requests };
}

const openPage = async (page, id) => {
  await page.locator(`.rail-btn[data-page="${id}"]`).click();
  await page.locator(`.page-${id}`).waitFor();
};

const figures = (page) => page.locator('.stat-band .stat-num').allTextContents();
// The statistics page's requests (the dashboard's own carry no end).
const statsPaths = (requests) =>
  requests
    .filter(
      (r) =>
        r.command === 'fw_request' && /^\/api\/stats(\?from_ms=\d+&to_ms=\d+)?$/.test(r.body.path),
    )
    .map((r) => r.body.path);

test('without messages or bots every card shows its empty state', async () => {
  const watched = await consolePage();
  const { page } = watched;
  await openPage(page, 'dashboard');
  await page.locator('.dash-trend .empty-title', { hasText: '暂无趋势数据' }).waitFor();
  assert.equal(await page.locator('.dash-events .empty-title').textContent(), '暂无事件');
  assert.equal(await page.locator('.dash-bots .empty-title').textContent(), '未配置机器人');
  assert.equal(await page.locator('.fig-traffic .fig-value').textContent(), '0/0');
  assert.equal(await page.locator('.fig-traffic .fig-foot').textContent(), '无发送失败');
  // Nothing to host and no app: the figures' notes say so instead of calling it all well.
  assert.equal(await page.locator('.fig-bots .fig-foot').textContent(), '未配置机器人');
  assert.equal(await page.locator('.fig-apps .fig-foot').textContent(), '无应用');
  assert.equal(
    await page.locator('.page-dashboard .page-head .pill').textContent(),
    '待接入机器人',
  );
  assert.equal(await page.locator('.page-dashboard .page-head .btn').textContent(), '继续设置');
  assert.match(await page.locator('.fig-uptime .fig-value').textContent(), /^\d+ 分钟$/);
  assert.match(await page.locator('.dash-sys .sys-sub').nth(0).textContent(), /^\d+ 核逻辑处理器$/);

  await openPage(page, 'stats');
  await waitFor(async () => (await figures(page)).join('|') === '0|0|0|—', 'empty figures');
  assert.equal(await page.locator('.fig-out .stat-sub').textContent(), '回复率 —');
  assert.deepEqual(await page.locator('.stat-grid .empty-title').allTextContents(), [
    '暂无数据',
    '暂无数据',
    '暂无数据',
  ]);
  await assertClean(watched);
  await page.close();
});

test('with a running bot and a seeded message log: figures, windows, rankings and the periodic refresh', async () => {
  // A bot served by the fake platform.
  const watched = await consolePage();
  const { page, requests } = watched;
  const created = await page.evaluate(
    async ([id, s]) =>
      JSON.parse(
        await window.__VELKOR_SHELL__.invoke('fw_request', {
          method: 'POST',
          path: '/api/bots/create',
          body: JSON.stringify({ bot_id: id, app_secret: s, sandbox: false, intents: 2 ** 25 }),
        }),
      ),
    [botA, secret],
  );
  assert.equal(created.ok, true, JSON.stringify(created));
  const seededAt = await seed([
    [10 * 60_000, botA, null, 'in', 'received', 'GROUP_AT_MESSAGE_CREATE', 5],
    [11 * 60_000, botA, null, 'in', 'received', 'ODD_TYPE'],
    [2 * hourMs, botA, null, 'in', 'received', null, 4],
    [3 * hourMs, botA, 'velkor.checkin', 'out', 'sent', null, 8],
    [3 * hourMs, botA, 'velkor.keyword', 'out', 'sent', null, 4],
    [3 * hourMs - 1000, botA, 'velkor.keyword', 'out', 'error', 'send failed'],
    [2 * dayMs, botB, null, 'in', 'received', 'C2C_MESSAGE_CREATE', 3],
    [3 * dayMs, botC, 'velkor.checkin', 'out', 'sent', null, 2],
    [3 * dayMs, botC, 'velkor.broken', 'out', 'error', 'send failed'],
  ]);

  // The page's time before it draws the dashboard (see the trend's last hour below).
  const drawnFrom = await page.evaluate(() => Date.now());
  await openPage(page, 'dashboard');
  await page.clock.runFor(10_000);
  await page
    .locator('.page-dashboard .page-head .pill', { hasText: '1 个机器人服务中' })
    .waitFor({ timeout: limitMs });
  await page.locator('.fig-traffic .fig-value', { hasText: '10/12' }).waitFor({ timeout: limitMs });
  assert.equal(await page.locator('.fig-traffic .fig-foot').textContent(), '1 条发送失败');
  assert.equal(await page.locator('.fig-bots .fig-value').textContent(), '1/ 1');
  assert.equal(await page.locator('.fig-bots .fig-foot').textContent(), '会话托管中');
  assert.equal(
    await page.locator('.fig-traffic').getAttribute('title'),
    '近 24 小时：入站 10 · 出站 12 · 发送失败 1（失败明细见日志中心 ERROR 筛选，全历史见统计页）',
  );
  // The trend: 24 hourly points; the hovered hour lists both series.
  const chart = page.locator('.dash-trend .chart-svg');
  await chart.waitFor();
  assert.equal(await page.locator('.dash-trend .chart-hour').count(), 7);
  const box = await chart.boundingBox();
  await page.mouse.move(box.x + box.width - 11, box.y + 40);
  const tip = page.locator('.dash-trend .chart-tip');
  await tip.waitFor();
  // The last point is the hour the page's clock was in when it drew the points: the hour now, or
  // the one before when an hour began since the page opened the dashboard. Of the rows seeded 10
  // and 11 minutes ago, those of that hour count there (near the top of an hour some or all fall
  // into the one before).
  const hourTitle = (start) => {
    const hour = new Date(start).getHours();
    return `${String(hour).padStart(2, '0')}:00 – ${(hour + 1) % 24}:00`;
  };
  const title = await tip.locator('.chart-tip-title').textContent();
  const drawnTo = await page.evaluate(() => Date.now());
  const hours = [drawnTo, drawnFrom].map((t) => Math.floor(t / hourMs) * hourMs);
  const lastHour = hours.find((start) => hourTitle(start) === title);
  assert.ok(lastHour !== undefined, `the last hour ${title}, not one of ${hours.map(hourTitle)}`);
  assert.deepEqual(await tip.locator('.chart-tip-name').allTextContents(), [
    '入站事件',
    '出站回复',
  ]);
  const recentIn = [
    ...Array.from({ length: 5 }, (_, i) => seededAt - 10 * 60_000 - i),
    seededAt - 11 * 60_000,
  ];
  const inLastHour = recentIn.filter((ts) => Math.floor(ts / hourMs) * hourMs === lastHour).length;
  assert.equal(await tip.locator('.chart-tip-value').first().textContent(), String(inLastHour));
  await page.locator('.dash-trend .chart-chip[data-series="out"]').click();
  assert.equal(
    await page.locator('.dash-trend .chart-chip.off').getAttribute('title'),
    '显示出站回复',
  );
  assert.equal(await page.locator('.dash-trend g[data-series="out"]').count(), 0);
  await page.mouse.move(box.x + box.width - 11, box.y + 40);
  await tip.waitFor();
  assert.deepEqual(await tip.locator('.chart-tip-name').allTextContents(), ['入站事件']);
  await page.mouse.move(0, 0);

  // Recent events, newest first, and the bot list.
  const events = page.locator('.dash-events .ev-row');
  await waitFor(async () => (await events.count()) === 14, 'fourteen recent events');
  assert.equal(await events.nth(0).locator('.ev-text').textContent(), '群@消息');
  assert.equal(await events.nth(5).locator('.ev-text').textContent(), 'ODD_TYPE');
  assert.equal(await events.nth(6).locator('.ev-text').textContent(), '事件');
  assert.equal(await events.nth(0).locator('.ev-scene').textContent(), '群聊');
  assert.match(
    await events.nth(0).getAttribute('title'),
    /^机器人 102\*\*\*050\n场景 群聊\n目标 group-openid-1\n状态 received$/,
  );
  const failed = page.locator('.dash-events .ev-row', { hasText: '发送失败' });
  assert.equal(await failed.locator('.ev-mark.tone-danger').textContent(), '发');
  const botRow = page.locator('.dash-bot');
  assert.equal(await botRow.getAttribute('title'), '入站 10 · 出站 12 · 错误 1');
  assert.equal(await botRow.locator('.pill').textContent(), '运行中');

  // The periodic refresh brings new rows in.
  await seed([[60_000, botA, null, 'in', 'received', 'GROUP_AT_MESSAGE_CREATE', 5]]);
  await page.clock.runFor(10_000);
  await page.locator('.fig-traffic .fig-value', { hasText: '15/12' }).waitFor({ timeout: limitMs });

  // Statistics: all history first, then the windows.
  await openPage(page, 'stats');
  await waitFor(
    async () => (await figures(page)).join('|') === '18|14|2|11.11%',
    `all figures ${await figures(page)}`,
  );
  assert.equal(await page.locator('.fig-out .stat-sub').textContent(), '回复率 77.8%');
  assert.equal(
    await page.locator('.fig-err .stat-sub .pill').textContent(),
    '日志中心按 ERROR 定位',
  );
  assert.equal(await page.locator('.stat-bars .dash-card-head .pill').textContent(), '2 条错误');
  assert.equal(await page.locator('.stat-bots .hint').textContent(), '3 个实例');
  const botLine = async (id) => page.locator(`.stat-row[data-bot="${id}"] span`).allTextContents();
  assert.deepEqual(await botLine(botA), [botA, '15', '12', '1', '6.67%']);
  assert.deepEqual(await botLine(botC), [botC, '0', '2', '1', '—']);
  assert.deepEqual(await botLine(botB), [botB, '3', '0', '0', '0.00%']);
  const ranks = page.locator('.rank-row');
  assert.deepEqual(await ranks.locator('.rank-name').allTextContents(), [
    'velkor.checkin',
    'velkor.keyword',
    'velkor.broken',
  ]);
  assert.deepEqual(await ranks.locator('.rank-value').allTextContents(), ['10', '4', '0']);
  assert.deepEqual(await ranks.locator('.rank-err').allTextContents(), ['err 1', 'err 1']);
  // Grouped bars: one group per bot by masked id; a group without errors has two bars.
  assert.deepEqual(await page.locator('.stat-bars .bar-group text').allTextContents(), [
    '102***050',
    '223***778',
    '****',
  ]);
  assert.equal(await page.locator('.stat-bars .bar-group[data-row="223***778"] .bar').count(), 2);
  assert.equal(await page.locator('.stat-bars .bar-group[data-row="****"] .bar').count(), 3);
  const bars = await page.locator('.stat-bars .chart-svg').boundingBox();
  await page.mouse.move(bars.x + 48 + ((bars.width - 64) / 3) * 1.5, bars.y + 60);
  const barTip = page.locator('.stat-bars .chart-tip');
  await barTip.waitFor();
  assert.equal(await barTip.locator('.chart-tip-title').textContent(), '223***778');
  assert.deepEqual(await barTip.locator('.chart-tip-name').allTextContents(), [
    '入站事件',
    '出站回复',
  ]);
  assert.equal(await page.locator('.stat-bars .bar-group.faded').count(), 2);
  await page.mouse.move(0, 0);

  for (const [label, expected] of [
    ['近 24 小时', '15|12|1|6.67%'],
    ['近 7 天', '18|14|2|11.11%'],
    ['近 1 小时', '11|0|0|0.00%'],
  ]) {
    await page.locator('.seg-btn', { hasText: label }).click();
    await waitFor(
      async () => (await figures(page)).join('|') === expected,
      `${label}: ${await figures(page)}`,
    );
  }
  // The hour window still holds after the next automatic refresh: it brings the row of the last
  // hour in and none of those before.
  await seed([
    [2 * hourMs, botA, null, 'in', 'received', null, 7],
    [30 * 60_000, botA, null, 'in', 'received', null],
  ]);
  const before = statsPaths(requests).length;
  await page.clock.runFor(10_000);
  await waitFor(() => statsPaths(requests).length > before, 'a refresh of the statistics');
  const last = new URLSearchParams(statsPaths(requests).at(-1).split('?')[1]);
  assert.equal(Number(last.get('to_ms')) - Number(last.get('from_ms')), hourMs);
  await waitFor(
    async () => (await figures(page)).join('|') === '12|0|0|0.00%',
    async () => `the hour after the refresh: ${await figures(page)}`,
  );
  await page.locator('.seg-btn', { hasText: '全部' }).click();
  await waitFor(
    async () => (await figures(page)).join('|') === '26|14|2|7.69%',
    async () => `all after the refresh: ${await figures(page)}`,
  );
  assert.equal(statsPaths(requests).at(-1), '/api/stats');

  // Leaving the page: the frame's refresh asks for no window again.
  await openPage(page, 'dashboard');
  const count = statsPaths(requests).length;
  await page.clock.runFor(10_000);
  await waitFor(() => statsPaths(requests).length > count, 'a refresh away from the statistics');
  assert.equal(statsPaths(requests).at(-1), '/api/stats');
  await assertClean(watched);
  await page.close();
});

test('the float window page: live figures, alternating faces, the stored position and its commands', async () => {
  const watched = await watchedPage(context);
  const { page } = watched;
  const commands = [];
  page.on('request', (r) => {
    if (r.url().includes('/__shell/invoke/')) commands.push(r.url().split('/').pop());
  });
  // The shell reports a move of the window through its event stream.
  await page.route('**/__shell/events', (route) =>
    route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream' },
      body: 'event: float-moved\ndata: {"x":120,"y":340}\n\n',
    }),
  );
  await page.clock.install();
  await page.goto(new URL('/float.html', program.url).href);
  const capsule = page.locator('.capsule');
  await capsule.waitFor();
  await waitFor(
    async () => (await capsule.getAttribute('title')).includes('1/1'),
    'the first poll',
    limitMs,
  );
  assert.equal(
    await capsule.getAttribute('title'),
    'Velkor 悬浮窗：机器人 1/1 在线（双击显示主界面 · 右键菜单）',
  );
  assert.equal(await page.locator('.float-dot.tone-ok').count(), 1);
  // No avatar: the first letter of the bot's nickname from the fake platform.
  assert.equal(await page.locator('.float-letter').textContent(), '验');

  const face0 = page.locator('.float-face[data-face="0"]');
  assert.match(await face0.locator('.float-value').textContent(), /^\d+(\.\d)?% · \d+MB$/);
  // The faces alternate every 4 s. The first poll may take longer than that on a busy machine,
  // so time stops here and the face shown now is the one that gives way.
  await pauseClock(page);
  const shownFace = () => page.locator('.float-face.shown').getAttribute('data-face');
  const first = await shownFace();
  await page.clock.runFor(4000);
  assert.equal(await shownFace(), first === '0' ? '1' : '0');
  const face1 = page.locator('.float-face[data-face="1"]');
  const today = await page.evaluate(async () => {
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    const stats = JSON.parse(
      await window.__VELKOR_SHELL__.invoke('fw_request', {
        method: 'GET',
        path: `/api/stats?from_ms=${midnight.getTime()}`,
      }),
    );
    const sum = (key) => stats.bots.reduce((s, b) => s + b[key], 0);
    return `${sum('events_in')} · ${sum('replies_out')}`;
  });
  await page.clock.runFor(5000);
  await waitFor(
    async () => (await face1.locator('.float-value').textContent()) === today,
    `today's counts ${today}`,
  );

  await waitFor(
    () => page.evaluate(() => localStorage.getItem('velkor.float.pos')),
    'the stored position',
  );
  assert.deepEqual(
    JSON.parse(await page.evaluate(() => localStorage.getItem('velkor.float.pos'))),
    { x: 120, y: 340 },
  );

  await capsule.dblclick();
  await capsule.click({ button: 'right' });
  await waitFor(
    () => commands.includes('float_menu') && commands.includes('float_open_main'),
    'the float commands',
  );
  await assertClean(watched);
  await page.close();
});

// ---- the float window page with a scripted shell: what the web shell cannot show ----

// A float page on the test's server whose shell object answers fw_request from `answers(path)`
// (a value, or a thrown text) and records the window operations. `quiet(what)` resolves once the
// page has taken in the answer to every call it has made so far.
async function scriptedFloat(
  answers,
  { storage = {}, monitor = { width: 1920, height: 1080 } } = {},
) {
  const ctx = await browser.newContext();
  const watched = await watchedPage(ctx);
  const calls = [];
  await watched.page.exposeFunction('__floatCall', (name, args) => {
    calls.push({ name, args });
    if (name !== 'fw_request') return { ok: null };
    try {
      return { ok: JSON.stringify(answers(args.path.split('?')[0])) };
    } catch (text) {
      return { err: String(text) };
    }
  });
  await watched.page.addInitScript(
    ([entries, size]) => {
      if (!sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }
      window.__floatOpen = 0;
      const call = async (name, args) => {
        window.__floatOpen += 1;
        let answer;
        try {
          answer = await window.__floatCall(name, args ?? {});
        } finally {
          window.__floatOpen -= 1;
        }
        if ('err' in answer) throw answer.err;
        return answer.ok;
      };
      const listen = () => Promise.resolve(() => {});
      Object.defineProperty(window, '__VELKOR_SHELL__', {
        value: Object.freeze({
          invoke: call,
          listen,
          event: { listen },
          window: {
            label: 'float',
            start_dragging: () => call('window:start_dragging'),
            set_position: (position) => call('window:set_position', position),
            current_monitor: async () => ({ size }),
          },
        }),
      });
    },
    [storage, monitor],
  );
  await watched.page.clock.install();
  await watched.page.goto(`${server.base}/float.html`);
  await watched.page.locator('.capsule').waitFor();
  const open = () => watched.page.evaluate(() => window.__floatOpen);
  const quiet = (what) =>
    waitFor(
      async () => (await open()) === 0,
      async () => `${what} (${await open()} calls without an answer)`,
    );
  return { ...watched, ctx, calls, quiet };
}

const faceValues = (page) => page.locator('.float-value').allTextContents();
const dotTone = (page) => page.locator('.float-dot').getAttribute('class');

test('float page: zeros and a grey dot while starting, figures and dot colours from the polls', async () => {
  let state = { starting: true, running: ['running', 'stopped'], statsFail: false };
  const answers = (path) => {
    if (state.starting) throw '框架启动中，请稍候';
    if (path === '/api/overview') {
      return {
        bots: state.running.map((s, i) => ({
          bot_id: `90000000${i}`,
          nickname: i ? '' : '  ',
          state: s,
        })),
        sys: { proc_cpu: 50, cpu_cores: 8, proc_mem: 157_286_400 },
      };
    }
    if (state.statsFail) throw '统计失败';
    return { bots: [{ events_in: 7, replies_out: 2 }, { events_in: 1 }] };
  };
  const { page, ctx, calls, quiet, ...watched } = await scriptedFloat(answers);
  await waitFor(() => calls.filter((c) => c.name === 'fw_request').length >= 2, 'the first poll');
  // What the page shows after the refused answers: it takes them in after they are recorded.
  await quiet('the answers of the first poll');
  assert.deepEqual(await faceValues(page), ['0% · 0MB', '0 · 0']);
  assert.equal(await dotTone(page), 'float-dot tone-idle');
  assert.equal(await page.locator('.float-letter').textContent(), 'V');
  const midnight = new Date(await page.evaluate(() => Date.now()));
  midnight.setHours(0, 0, 0, 0);
  assert.equal(
    calls.find((c) => c.args.path?.startsWith('/api/stats')).args.path,
    `/api/stats?from_ms=${midnight.getTime()}`,
  );

  state = { ...state, starting: false };
  await page.clock.runFor(5000);
  await waitFor(async () => (await faceValues(page))[0] === '6.3% · 150MB', 'the figures');
  assert.equal((await faceValues(page))[1], '8 · 2');
  assert.equal(await dotTone(page), 'float-dot tone-warn');
  // The running bot is shown: a blank nickname gives the bot id's first character.
  assert.equal(await page.locator('.float-letter').textContent(), '9');

  state = { ...state, running: ['running', 'running'], statsFail: true };
  await page.clock.runFor(5000);
  await waitFor(async () => (await dotTone(page)) === 'float-dot tone-ok', 'every bot running');
  assert.equal((await faceValues(page))[1], '0 · 0');
  state = { ...state, running: ['stopped', 'failed'] };
  await page.clock.runFor(5000);
  await waitFor(async () => (await dotTone(page)) === 'float-dot tone-danger', 'no bot running');
  // A failed overview keeps the last snapshot (the poll is made at once, checked once answered).
  state = { ...state, starting: true };
  await page.clock.runFor(5000);
  await quiet('the answers of the failed poll');
  assert.equal(await dotTone(page), 'float-dot tone-danger');
  assert.equal((await faceValues(page))[0], '6.3% · 150MB');
  await assertClean({ page, ...watched });
  await ctx.close();
});

test('float page: a stored position on the monitor is restored, one off it is not; the drag threshold; the theme', async () => {
  const quiet = () => {
    throw '框架启动中，请稍候';
  };
  const on = await scriptedFloat(quiet, {
    storage: {
      'velkor.float.pos': JSON.stringify({ x: 1759, y: 1027 }),
      'velkor-console.settings.v1': JSON.stringify({ theme: 'light', accent: 'ocean' }),
    },
  });
  await waitFor(
    () => on.calls.some((c) => c.name === 'window:set_position'),
    'the restored position',
  );
  assert.deepEqual(on.calls.find((c) => c.name === 'window:set_position').args, {
    x: 1759,
    y: 1027,
  });
  assert.deepEqual(
    await on.page.evaluate(() => [
      document.documentElement.dataset.theme,
      document.documentElement.dataset.accent,
    ]),
    ['light', 'ocean'],
  );

  // Dragging starts only after more than 4 px (horizontal plus vertical), once per press, and
  // never with the right button, which opens the menu.
  const names = () => on.calls.map((c) => c.name).filter((n) => n !== 'fw_request');
  await on.page.mouse.move(40, 20);
  await on.page.mouse.down({ button: 'right' });
  await on.page.mouse.move(60, 30);
  await on.page.mouse.up({ button: 'right' });
  await on.page.mouse.move(40, 20);
  await on.page.mouse.down();
  await on.page.mouse.move(43, 21);
  await on.page.mouse.up();
  await on.page.mouse.move(40, 20);
  await on.page.mouse.down();
  await on.page.mouse.move(44, 21);
  await on.page.mouse.move(80, 40);
  await on.page.mouse.up();
  // The double click's command comes after every call of the presses before it.
  await on.page.mouse.dblclick(40, 20);
  await waitFor(() => names().includes('float_open_main'), 'the double click');
  assert.deepEqual(names(), [
    'window:set_position',
    'float_menu',
    'window:start_dragging',
    'float_open_main',
  ]);

  // Another window stores new console settings: the theme follows at once.
  const other = await on.ctx.newPage();
  await other.goto(`${server.base}/float.html`);
  await other.evaluate(() =>
    localStorage.setItem('velkor-console.settings.v1', JSON.stringify({ theme: 'dark' })),
  );
  await waitFor(
    () => on.page.evaluate(() => document.documentElement.dataset.theme === 'dark'),
    'the dark theme',
  );
  await other.close();
  await assertClean(on);
  await on.ctx.close();

  for (const position of [
    { x: 1760, y: 10 },
    { x: 10, y: 1028 },
    { x: -1, y: 10 },
  ]) {
    const off = await scriptedFloat(quiet, {
      storage: { 'velkor.float.pos': JSON.stringify(position) },
    });
    await waitFor(() => off.calls.some((c) => c.name === 'fw_request'), 'the first poll');
    await off.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(
      off.calls.filter((c) => c.name === 'window:set_position').length,
      0,
      JSON.stringify(position),
    );
    await off.ctx.close();
  }
});

// ---- the dashboard with a scripted framework: states the real program does not reach here ----

test('dashboard: the announcement as text, the set-up button, uptime, memory bars without a total, and an unreachable framework', async () => {
  const ctx = await browser.newContext();
  const watched = await watchedPage(ctx);
  const { page } = watched;
  const core = ['velkor.group-kit', 'velkor.checkin', 'velkor.welcome', 'velkor.keyword-reply'];
  let reachable = true;
  const answers = {
    '/api/overview': () => ({
      framework_version: '1.0.4',
      bots: [{ bot_id: '1234567890', nickname: '', state: 'running', sandbox: true }],
      apps: [
        ...core.map((name) => ({ name, version: '1.0.0', state: 'running', bots: [] })),
        { name: 'other', version: '1.0.0', state: 'failed', bots: [] },
      ],
      sys: {
        cpu_percent: null,
        cpu_cores: 4,
        mem_total: 0,
        mem_used: 0,
        proc_mem: 52_428_800,
        os: '',
      },
      uptime_ms: 61 * 60_000,
    }),
    '/api/platform/announcement': () => ({
      ok: true,
      announcement: {
        title: '<b>维护</b>',
        content: '第一行\n<script>x</script>第二行',
        level: 'notice',
        published_at: 1_767_225_600,
      },
    }),
    '/api/platform/agree-status': () => ({ ok: true, needs_confirm: false }),
    '/api/stats/series': () => ({ buckets: [] }),
    '/api/events/recent': () => ({ rows: [] }),
  };
  await scriptedShell(page, (name, args) => {
    if (name !== 'fw_request') return { ok: null };
    if (!reachable) return { err: '无法连接框架' };
    const answer = answers[args.path.split('?')[0]];
    return answer ? { ok: JSON.stringify(answer()) } : { ok: JSON.stringify({}) };
  });
  await page.clock.install();
  await page.goto(`${server.base}/index.html#/dashboard`);
  const notice = page.locator('.dash-notice');
  await notice.waitFor();
  assert.equal(await notice.getAttribute('class'), 'dash-card span-4 dash-notice notice-warn');
  assert.equal(await notice.locator('strong').textContent(), '<b>维护</b>');
  assert.equal(
    await notice.locator('.notice-body').textContent(),
    '第一行\n<script>x</script>第二行',
  );
  assert.equal(
    await notice.locator('.hint').textContent(),
    `平台公告 · ${new Date(1_767_225_600_000).toLocaleDateString()}`,
  );
  assert.equal(await page.locator('.dash-notice b, .dash-notice script').count(), 0);

  const setup = page.locator('.page-dashboard .page-head .btn');
  assert.equal(await setup.textContent(), '重新检测');
  assert.equal(await setup.getAttribute('class'), 'btn btn-ghost btn-small');
  assert.equal(await page.locator('.fig-uptime .fig-value').textContent(), '1 小时 1 分');
  assert.equal(await page.locator('.fig-apps .fig-value').textContent(), '4/ 5');
  assert.equal(await page.locator('.fig-apps .fig-foot').textContent(), '1 个异常');
  assert.equal(await page.locator('.dash-bot .hint').textContent(), '123***890 · 沙箱');
  assert.equal(await page.locator('.dash-bot').getAttribute('title'), '暂无消息流水');
  assert.deepEqual(await page.locator('.dash-sys .sys-value').allTextContents(), [
    '—',
    '0.0 / 0.0 GiB',
    '50 MiB',
  ]);
  assert.equal(await page.locator('.dash-sys .hint').textContent(), '未知系统 · 4 核');
  const widths = await page
    .locator('.dash-sys .usage-fill')
    .evaluateAll((bars) => bars.map((b) => b.style.width));
  assert.deepEqual(widths, ['1.5%', '1.5%', '1.5%']);

  reachable = false;
  await page.clock.runFor(10_000);
  await page.locator('.dash-offline .empty-title', { hasText: '未能连接管理面' }).waitFor();
  // Why, and where the address with its access token is: never the log, which holds no token.
  assert.equal(
    await page.locator('.dash-offline .load-failed-reason').textContent(),
    '无法连接框架',
  );
  assert.equal(
    await page.locator('.dash-offline .empty-sub').textContent(),
    '请确认框架进程已启动。若打开的地址不带访问令牌，请使用程序目录下 data/console.url 中的完整控制台地址。',
  );
  await page.locator('.dash-offline').getByRole('button', { name: '重试' }).waitFor();
  await assertClean(watched);
  await ctx.close();
});
