// By hand, not in ctest: the live log page under 10,000 records at 500 per second (event lines
// and plain records mixed), delivered through the shell's panel-log event as the program sends
// them. Prints the page's frame times while the records arrive, the long tasks, and how long a
// click on "暂停" takes to show "继续" at the end.
//
//   (cd frontend && npx vite build) && node testing/browser/log_bench.mjs
import { launchBrowser, scriptedShell, startPageServer, watchedPage } from './harness.mjs';

const total = 10_000;
const perSecond = 500;
const tickMs = 20;

const browser = await launchBrowser();
const server = await startPageServer(300_000);
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const watched = await watchedPage(context);
  const { page } = watched;
  const overview = {
    framework_version: '1.0.4',
    bots: [{ bot_id: '102030405060', nickname: '压测机器人', state: 'running' }],
    apps: [],
    sys: {},
    uptime_ms: 1,
  };
  await scriptedShell(page, (name, args) => {
    if (name !== 'fw_request') return { ok: null };
    const path = args.path.split('?')[0];
    if (path === '/api/overview') return { ok: JSON.stringify(overview) };
    if (path === '/api/platform/agree-status')
      return { ok: JSON.stringify({ ok: true, needs_confirm: false }) };
    return { ok: JSON.stringify({}) };
  });
  // VELKOR_BENCH_PAGE=bots measures the same flow of records with the log page closed.
  const shown = process.env.VELKOR_BENCH_PAGE ?? 'logs';
  await page.goto(`${server.base}/index.html#/${shown}`);
  if (shown === 'logs') await page.locator('.page-logs .pill', { hasText: '流式连接中' }).waitFor();
  else await page.locator(`.page-${shown}`).waitFor();

  const figures = await page.evaluate(
    ({ total, perSecond, tickMs }) =>
      new Promise((resolve) => {
        const frames = [];
        const longTasks = [];
        new PerformanceObserver((list) =>
          list.getEntries().forEach((e) => longTasks.push(e.duration)),
        ).observe({
          type: 'longtask',
        });
        let last = performance.now();
        let running = true;
        const frame = (now) => {
          frames.push(now - last);
          last = now;
          if (running) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        let sent = 0;
        const perTick = (perSecond * tickMs) / 1000;
        const started = performance.now();
        const timer = setInterval(() => {
          for (let i = 0; i < perTick && sent < total; i += 1, sent += 1) {
            const ts = Date.now();
            const line =
              sent % 3 === 0
                ? `EVENT ${JSON.stringify({
                    bot: '102030405060',
                    id: `m-${sent}`,
                    raw: {
                      content: `第 ${sent} 条消息`,
                      author: { user_openid: `user-${sent % 50}` },
                    },
                    scene: 'group',
                    sender: `user-${sent % 50}`,
                    sender_name: '',
                    summary: `第 ${sent} 条消息`,
                    t: 'GROUP_AT_MESSAGE_CREATE',
                    target: 'group-openid-000000001',
                  })}`
                : `应用 demo 处理完成 seq=${sent}`;
            window.__testEmit(
              'panel-log',
              JSON.stringify({
                source: sent % 3 ? 'app.demo' : 'framework',
                level: sent % 17 ? 'INFO' : 'WARN',
                line,
                ts,
              }),
            );
          }
          if (sent >= total) {
            clearInterval(timer);
            const sendingMs = performance.now() - started;
            setTimeout(() => {
              running = false;
              resolve({ frames, longTasks, sendingMs });
            }, 500);
          }
        }, tickMs);
      }),
    { total, perSecond, tickMs },
  );

  let clickMs = 0;
  let counter = '-';
  let drawn = 0;
  if (shown === 'logs') {
    const clickStart = Date.now();
    await page.getByRole('button', { name: '暂停' }).click();
    await page.getByRole('button', { name: '继续' }).waitFor();
    clickMs = Date.now() - clickStart;
    counter = await page.locator('.log-count').textContent();
    drawn = await page.locator('.log-row').count();
  }

  const sorted = [...figures.frames].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(1);
  console.log(
    `records: ${total} at ${perSecond}/s, sent in ${(figures.sendingMs / 1000).toFixed(1)} s`,
  );
  console.log(
    `frames: ${sorted.length}, frame time ms p50 ${at(0.5)} p95 ${at(0.95)} p99 ${at(0.99)} max ${sorted.at(-1).toFixed(1)}`,
  );
  console.log(
    `frames over 50 ms: ${sorted.filter((f) => f > 50).length}, over 100 ms: ${sorted.filter((f) => f > 100).length}`,
  );
  console.log(
    `long tasks: ${figures.longTasks.length}, longest ${Math.max(0, ...figures.longTasks).toFixed(1)} ms`,
  );
  console.log(`rows (shown / all): ${counter}, row elements drawn: ${drawn}`);
  console.log(`click on 暂停 until 继续 shows: ${clickMs} ms`);
  console.log(`problems: ${watched.problems.length ? watched.problems.join('; ') : 'none'}`);
} finally {
  await browser.close();
  await server.close();
}
