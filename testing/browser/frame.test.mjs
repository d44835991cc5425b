// The console frame and the bot pages against a scripted framework: the built pages are served
// on loopback by the test; in desktop mode a scripted shell object answers the native commands
// (fw_request from a table of routes the test controls), in browser mode the same server answers
// HTTP with an access-token gate. Timers run on Playwright's clock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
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

const bot = (id, state, extra = {}) => ({
  bot_id: id,
  state,
  nickname: '',
  avatar: '',
  sandbox: false,
  intents: 0,
  detail: '',
  apps: [],
  ...extra,
});

function overviewOf(bots = [], apps = []) {
  return {
    framework_version: '1.0.4',
    bots,
    apps,
    dev_mode: false,
    apps_dir: '/x',
    program_dir: '/home/operator/velkor',
    sys: {},
    uptime_ms: 1,
  };
}

// A scripted framework: `routes` maps "METHOD /path" (query removed) to a function of
// (body, query) returning the reply value (or a promise of it, to answer later), or throwing a
// string for the command's error text.
function framework(routes) {
  const fw = { routes, requests: [] };
  fw.commands = async (name, args) => {
    if (name !== 'fw_request') return { ok: null };
    const [path, query = ''] = args.path.split('?');
    const body = args.body === null ? undefined : JSON.parse(args.body);
    fw.requests.push({ method: args.method, path, query, body });
    if (fw.starting) return { err: '框架启动中，请稍候' };
    if (fw.down) return { err: fw.down };
    const route = fw.routes[`${args.method} ${path}`];
    if (!route) return { err: `未知接口: ${args.method} ${path}` };
    try {
      return { ok: JSON.stringify(await route(body, new URLSearchParams(query))) };
    } catch (text) {
      return { err: String(text) };
    }
  };
  fw.count = (method, path) =>
    fw.requests.filter((r) => r.method === method && r.path === path).length;
  return fw;
}

function quietRoutes(overview) {
  return {
    'GET /api/overview': () => overview(),
    'GET /api/stats': () => ({}),
    'GET /api/stats/series': () => ({ buckets: [] }),
    'GET /api/events/recent': () => ({ rows: [], server_now_ms: 1 }),
    'GET /api/platform/status': () => ({ logged_in: true, username: 'op' }),
    'GET /api/platform/agree-status': () => ({ ok: true, needs_confirm: false }),
  };
}

// A desktop page on the test's server with a scripted shell and Playwright's clock (time flows
// on its own; the test jumps it forward). `settings` are stored before the page loads.
// `options` chooses the page's window (`windows`: false for a browser tab); the rest of them are
// the browser context's (a `viewport`, `permissions`).
async function desktopPage(routes, hash = '', settings = null, starting = false, options = {}) {
  const { windows = true, ...contextOptions } = options;
  const context = await browser.newContext(contextOptions);
  const watched = await watchedPage(context);
  const fw = framework(routes);
  fw.starting = starting;
  const shell = await scriptedShell(watched.page, (name, args) => fw.commands(name, args), {
    windows,
  });
  if (settings) {
    await watched.page.addInitScript((text) => {
      if (!sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('velkor-console.settings.v1', text);
      }
    }, JSON.stringify(settings));
  }
  await watched.page.clock.install();
  await watched.page.goto(`${server.base}/index.html${hash}`);
  return { ...watched, context, fw, shell };
}

const noAutoRefresh = { prefs: { autoRefresh: false } };

// Moves the page's clock on in steps until `condition` holds.
async function advanceUntil(page, condition, what, stepMs = 500) {
  await waitFor(async () => {
    if (await condition()) return true;
    await page.clock.runFor(stepMs);
    return false;
  }, what);
}

const toastTexts = (page) => page.locator('.toast').allTextContents();

describe('frame', () => {
  test('start-up: the splash stays while the framework starts, says why start-up failed, and fw-ready polls the overview', async () => {
    let appState = 'starting';
    const routes = quietRoutes(() => {
      return overviewOf([bot('1234567890', 'running')], [{ name: 'a', state: appState, bots: [] }]);
    });
    const { page, fw, shell, context, problems, ...rest } = await desktopPage(
      routes,
      '',
      noAutoRefresh,
      true,
    );
    await page.locator('.splash', { hasText: '正在初始化...' }).waitFor();
    assert.equal(await page.locator('.conn-word').textContent(), '启动中');
    assert.equal(await page.locator('.rail').count(), 0);

    await shell.emit('fw-error', '存储错误: unable to open database file');
    await page
      .locator('.splash-error', { hasText: '存储错误: unable to open database file' })
      .waitFor();

    fw.starting = false;
    await shell.emit('fw-ready', null);
    await page.locator('.conn-word', { hasText: '运行中' }).waitFor();
    assert.equal(await page.locator('.conn-version').textContent(), 'v1.0.4');
    await page.locator('.rail').waitFor();
    // This browser never chose a float window: the program's stored choice stands.
    assert.deepEqual(
      shell.invocations.filter((i) => i.name === 'float_show'),
      [],
    );

    // The poll: every 2 s while an app is starting, until none is.
    const before = fw.count('GET', '/api/overview');
    await advanceUntil(page, () => fw.count('GET', '/api/overview') >= before + 2, 'two polls');
    appState = 'running';
    const last = fw.count('GET', '/api/overview') + 1;
    await advanceUntil(page, () => fw.count('GET', '/api/overview') >= last, 'the last poll');
    // A next attempt would be timed from the last one's answer: the page has it before time goes
    // on.
    await shell.quiet('the answer of the last poll');
    await page.clock.runFor(20_000);
    await shell.quiet('the answers of any later poll');
    assert.equal(fw.count('GET', '/api/overview'), last);
    await assertClean({ page, problems, ...rest });
    await context.close();
  });

  test('the start-up poll gives up after 30 attempts, failed ones included', async () => {
    let failing = false;
    const routes = quietRoutes(() => {
      if (failing) throw 'boom';
      return overviewOf(
        [bot('1234567890', 'running')],
        [{ name: 'a', state: 'starting', bots: [] }],
      );
    });
    const { page, fw, shell, context } = await desktopPage(routes, '', noAutoRefresh);
    await page.locator('.conn-word', { hasText: '运行中' }).waitFor();
    // Time stands still from here: no attempt happens before the count below is taken.
    await pauseClock(page);
    await shell.emit('fw-ready', null);
    // fw-ready refreshes everything once, then polls.
    await waitFor(() => fw.count('GET', '/api/stats') >= 2, 'the refresh of fw-ready');
    const before = fw.count('GET', '/api/overview');
    failing = true;
    await advanceUntil(
      page,
      () => fw.count('GET', '/api/overview') >= before + 30,
      '30 polls',
      2000,
    );
    // A 31st attempt would be timed from the 30th one's answer: the page has it before time goes
    // on.
    await shell.quiet('the answer of the 30th poll');
    await page.clock.runFor(60_000);
    await shell.quiet('the answers of any later poll');
    assert.equal(fw.count('GET', '/api/overview'), before + 30);
    await context.close();
  });

  test('a sixth toast removes the oldest; toasts leave after 3,420 ms; command error texts carry their JSON message', async () => {
    let n = 0;
    const routes = quietRoutes(() => overviewOf([bot('1234567890', 'stopped')]));
    routes['POST /api/bots/control'] = () => {
      n += 1;
      if (n === 6) throw '请求失败: {"error":{"message":"内部错误"}}';
      return { ok: false, detail: `拒绝 ${n}` };
    };
    const { page, context, ...rest } = await desktopPage(routes, '#/bots');
    const start = page.getByRole('button', { name: '启动' });
    await start.waitFor();
    // Time stands still while the toasts pile up.
    await pauseClock(page);
    for (let i = 1; i <= 6; i += 1) {
      await start.click();
      await page.locator('.toast').last().waitFor();
      await waitFor(async () => (await toastTexts(page)).length === Math.min(i, 5), `toast ${i}`);
      await waitFor(() => start.isEnabled(), 'the button again');
    }
    assert.deepEqual(await toastTexts(page), ['拒绝 2', '拒绝 3', '拒绝 4', '拒绝 5', '内部错误']);
    await page.clock.runFor(3419);
    assert.equal((await toastTexts(page)).length, 5);
    await page.clock.runFor(1);
    await waitFor(async () => (await toastTexts(page)).length === 0, 'the toasts to leave');
    await assertClean({ page, context, ...rest });
    await context.close();
  });

  test('routing: the hash picks the page, unknown hashes change nothing; no bot jumps to setup once', async () => {
    const routes = quietRoutes(() => overviewOf([]));
    const { page, shell, context } = await desktopPage(routes, '#/stats');
    // With no bot configured, the first overview jumps to the setup page.
    await page.locator('.tb-page', { hasText: '快速开始' }).waitFor();
    assert.equal(new URL(page.url()).hash, '#/setup');
    await page.locator('.rail-btn[data-page="dashboard"]').click();
    await page.locator('.tb-page', { hasText: '总览' }).waitFor();
    // The refresh brings the same empty list again: no second jump (it would follow the answers).
    await page.clock.runFor(10_000);
    await page.clock.runFor(10_000);
    await shell.quiet('the answers of the refreshes');
    assert.equal(await page.locator('.tb-page').textContent(), '总览');
    await page.evaluate(() => (window.location.hash = '#/about'));
    await page.locator('.tb-page', { hasText: '关于' }).waitFor();
    // The hash change comes as an event of its own: the page's listener, added first, has run
    // (and drawn) once this one has.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.addEventListener('hashchange', resolve, { once: true });
          window.location.hash = '#/nowhere';
        }),
    );
    assert.equal(await page.locator('.tb-page').textContent(), '关于');
    await context.close();

    const stats = await desktopPage(
      quietRoutes(() => overviewOf([bot('1', 'running')])),
      '#/stats',
    );
    await stats.page.locator('.rail').waitFor();
    assert.equal(await stats.page.locator('.tb-page').textContent(), '统计');
    assert.equal(await stats.page.locator('.rail-btn.active').getAttribute('data-page'), 'stats');
    // A running bot lights the bots rail button.
    assert.equal(await stats.page.locator('.rail-btn[data-page="bots"] .live-dot').count(), 1);
    await stats.context.close();
  });

  test('theme: the button switches and local storage keeps it; a theme query parameter wins and is stored', async () => {
    const routes = quietRoutes(() => overviewOf([bot('1', 'running')]));
    const { page, context } = await desktopPage(routes);
    await page.locator('.rail').waitFor();
    const root = () => page.evaluate(() => ({ ...document.documentElement.dataset }));
    assert.deepEqual(await root(), {
      theme: 'dark',
      accent: 'indigo',
      anim: 'on',
      bg: 'on',
      compact: 'off',
    });
    await page.getByRole('button', { name: '切换浅色' }).click();
    await waitFor(async () => (await root()).theme === 'light', 'the light scheme');
    const stored = () =>
      page.evaluate(() => JSON.parse(localStorage.getItem('velkor-console.settings.v1')));
    assert.equal((await stored()).theme, 'light');
    await page.reload();
    await page.locator('.rail').waitFor();
    assert.equal((await root()).theme, 'light');
    await page.getByRole('button', { name: '切换深色' }).waitFor();

    // Stored fields: prefs merged over the defaults, obsolete fields dropped; bad text ignored.
    await page.evaluate(() =>
      localStorage.setItem(
        'velkor-console.settings.v1',
        JSON.stringify({ theme: 'light', accent: 'ocean', demo: true, prefs: { compact: true } }),
      ),
    );
    await page.goto(`${server.base}/index.html?theme=dark`);
    await page.locator('.rail').waitFor();
    assert.deepEqual(await root(), {
      theme: 'dark',
      accent: 'ocean',
      anim: 'on',
      bg: 'on',
      compact: 'on',
    });
    assert.deepEqual(await stored(), {
      theme: 'dark',
      accent: 'ocean',
      devMode: false,
      prefs: {
        animations: true,
        bgEffects: true,
        compact: true,
        autoRefresh: true,
        floatWindow: null,
      },
    });
    await page.evaluate(() => localStorage.setItem('velkor-console.settings.v1', '{not json'));
    await page.goto(`${server.base}/index.html`);
    await page.locator('.rail').waitFor();
    assert.equal((await root()).theme, 'dark');
    await context.close();
  });

  test('theme auto follows the system, also when the system changed while another theme was chosen', async () => {
    const routes = quietRoutes(() => overviewOf([bot('1', 'running')]));
    const { page, context } = await desktopPage(routes, '#/settings', null, false, {
      colorScheme: 'light',
    });
    await page.locator('[data-theme-choice="auto"]').waitFor();
    const shown = () => page.evaluate(() => document.documentElement.dataset.theme);
    // Each step: what the system prefers from then on, the theme chosen (if any), the scheme shown.
    const steps = [
      { system: 'dark', choose: null, scheme: 'dark' },
      { system: 'dark', choose: 'auto', scheme: 'dark' },
      { system: 'light', choose: null, scheme: 'light' },
    ];
    for (const { system, choose, scheme } of steps) {
      await page.emulateMedia({ colorScheme: system });
      if (choose) await page.locator(`[data-theme-choice="${choose}"]`).click();
      await waitFor(
        async () => (await shown()) === scheme,
        `the ${scheme} scheme with the system ${system} after choosing ${choose}`,
      ).catch(async (failure) => {
        throw new Error(`${failure.message}; shown: ${await shown()}`);
      });
    }
    await context.close();
  });

  test('the periodic refresh runs every 10 s; a failed overview shows 异常', async () => {
    const routes = quietRoutes(() => overviewOf([bot('1', 'running')]));
    const { page, fw, context } = await desktopPage(routes);
    await page.locator('.conn-word', { hasText: '运行中' }).waitFor();
    const n = fw.count('GET', '/api/stats');
    fw.down = '存储错误: disk I/O error';
    await page.clock.runFor(10_000);
    await page.locator('.conn-word', { hasText: '异常' }).waitFor();
    await page.clock.runFor(10_000);
    await waitFor(() => fw.count('GET', '/api/stats') >= n + 2, 'two refreshes');
    // The pages still show, with an empty overview.
    await page.locator('.rail').waitFor();
    await context.close();
  });
});

describe('a window of the desktop shell and a browser tab', () => {
  // The same pages in the desktop shell's window and in a tab of the web shell: only a window
  // has window controls, the float window's preference and the desktop wording; both name the
  // apps' Linux library files.
  const cases = [
    {
      where: 'a window',
      windows: true,
      controls: ['最小化', '最大化', '关闭'],
      mode: '桌面客户端',
      stack: 'GTK/WebKit · Preact · C++23',
      floatRow: 1,
    },
    {
      where: 'a browser tab',
      windows: false,
      controls: [],
      mode: 'Web 管理面',
      stack: 'Preact · C++23',
      floatRow: 0,
    },
  ];
  for (const c of cases) {
    test(`${c.where}: window controls, the about page's running mode, the float preference, the app file names`, async () => {
      const routes = quietRoutes(() => overviewOf([bot('1020304050', 'running')]));
      const { page, context, ...rest } = await desktopPage(
        routes,
        '#/about',
        noAutoRefresh,
        false,
        { windows: c.windows },
      );
      await page.locator('.about-pill', { hasText: '版本 1.0.4' }).waitFor();
      const controls = await page
        .locator('.title-bar .tb-btn:not(.theme-btn)')
        .evaluateAll((buttons) => buttons.map((b) => b.getAttribute('aria-label')));
      assert.deepEqual(controls, c.controls);
      assert.equal(await page.locator('.about-pill').textContent(), `版本 1.0.4 · ${c.mode}`);
      assert.deepEqual(await page.locator('.about-card .tile-value').allTextContents(), [
        '1.0.4',
        c.mode,
        '/home/operator/velkor',
        c.stack,
      ]);

      await page.evaluate(() => (window.location.hash = '#/settings'));
      await page.locator('[data-tab="prefs"]').click();
      await page.locator('[data-pref="compact"]').waitFor();
      assert.equal(await page.locator('[data-pref="floatWindow"]').count(), c.floatRow);
      await page.locator('[data-tab="developer"]').click();
      const developer = await page.locator('.page-settings .panel').last().textContent();
      assert.ok(
        developer.includes('app.*.velkor.so') &&
          developer.includes('dev/myapp/app.myapp.velkor.so'),
        developer,
      );
      assert.ok(!/dll/i.test(developer), developer);
      await assertClean({ page, ...rest });
      await context.close();
    });
  }
});

describe('frame: choices and replies', () => {
  test('fw-ready hands the program the float window choice made in this browser, and nothing when none was made', async () => {
    const cases = [
      [{ prefs: { autoRefresh: false } }, []],
      [{ prefs: { autoRefresh: false, floatWindow: true } }, [{ show: true }]],
      [{ prefs: { autoRefresh: false, floatWindow: false } }, [{ show: false }]],
    ];
    for (const [settings, shown] of cases) {
      const { page, shell, context } = await desktopPage(
        quietRoutes(() => overviewOf([bot('1', 'running')])),
        '',
        settings,
      );
      await page.locator('.rail').waitFor();
      // A page opened after start-up gets the outcome replayed.
      await shell.emit('fw-ready', null);
      await shell.quiet();
      assert.deepEqual(
        shell.invocations.filter((i) => i.name === 'float_show').map((i) => i.args),
        shown,
        JSON.stringify(settings),
      );
      await context.close();
    }
  });

  test('the agreement gate shows for ok true with needs_confirm exactly true only', async () => {
    const cases = [
      [{ ok: true, needs_confirm: true }, 1],
      [{ ok: true, needs_confirm: 'true' }, 0],
      [{ ok: true, needs_confirm: 1 }, 0],
      [{ ok: 1, needs_confirm: true }, 0],
      [{ ok: true, needs_confirm: false }, 0],
    ];
    for (const [reply, gates] of cases) {
      const routes = quietRoutes(() => overviewOf([bot('1', 'running')]));
      routes['GET /api/platform/agree-status'] = () => reply;
      routes['GET /api/platform/agreements'] = () => ({ ok: false, detail: '云端协议暂不可达' });
      const { page, context } = await desktopPage(routes, '#/bots', noAutoRefresh);
      await page.locator('.rail').waitFor();
      assert.equal(await page.locator('.agreement-gate').count(), gates, JSON.stringify(reply));
      await context.close();
    }
  });

  test('sign-in: the welcome shows even when the periodic refresh saw the account signed in before the reply came', async () => {
    const account = { logged_in: false, username: '' };
    let answer;
    const routes = quietRoutes(() => overviewOf([bot('1', 'running')]));
    routes['GET /api/platform/status'] = () => ({ ...account });
    routes['POST /api/platform/login'] = (body) => {
      Object.assign(account, { logged_in: true, username: body.username });
      return new Promise((resolve) => (answer = () => resolve({ ok: true, username: 'operator' })));
    };
    const { page, context, ...rest } = await desktopPage(routes, '#/platform');
    await page.locator('input[name="platform-username"]').fill('operator');
    await page.locator('input[name="platform-password"]').fill('secret');
    await page.getByRole('button', { name: '登 录' }).click();
    await waitFor(() => answer !== undefined, 'the sign-in request');
    await page.clock.runFor(10_000);
    await page.locator('.platform-account .account-name', { hasText: 'operator' }).waitFor();
    answer();
    await waitFor(
      async () => (await toastTexts(page)).some((t) => t.includes('欢迎回来，operator')),
      'the welcome toast',
    );
    await assertClean({ page, ...rest });
    await context.close();
  });

  test('statistics: a slow reply of a window chosen before never shows under the window chosen now', async () => {
    const figures = { all: 5, '1h': 11, '7d': 700 };
    const windowOf = (query) => {
      if (!query.has('from_ms')) return 'all';
      const length = Number(query.get('to_ms')) - Number(query.get('from_ms'));
      return { 3600000: '1h', 604800000: '7d' }[length] ?? 'other';
    };
    const held = [];
    const routes = quietRoutes(() => overviewOf([bot('1234567890', 'running')]));
    routes['GET /api/stats'] = (body, query) => {
      const win = windowOf(query);
      const reply = {
        bots: [{ bot_id: '1234567890', events_in: figures[win] ?? 0, replies_out: 0, errors: 0 }],
        apps: [],
      };
      return win === '7d' ? new Promise((resolve) => held.push(() => resolve(reply))) : reply;
    };
    const { page, shell, context, ...rest } = await desktopPage(routes, '#/stats', noAutoRefresh);
    const inbound = page.locator('.stat-fig.fig-in .stat-num');
    const chosen = page.locator('.seg-btn.on');
    await waitFor(async () => (await inbound.textContent()) === '5', 'the figures of 全部');
    for (const [then, figure] of [
      ['全部', '5'],
      ['近 1 小时', '11'],
    ]) {
      await page.locator('.seg-btn', { hasText: '近 7 天' }).click();
      await waitFor(() => held.length === 1, 'the 7-day request');
      await page.locator('.seg-btn', { hasText: then }).click();
      await waitFor(async () => (await inbound.textContent()) === figure, `the figures of ${then}`);
      held.shift()();
      await shell.quiet();
      assert.equal(await chosen.textContent(), then);
      assert.equal(await inbound.textContent(), figure, `${then} after the 7-day reply came`);
    }
    await assertClean({ page, ...rest });
    await context.close();
  });

  test("links: the page refuses what the program's opener would, with the opener's texts", async () => {
    const state = { ucUrl: '' };
    const routes = quietRoutes(() => overviewOf([bot('1', 'running')]));
    routes['GET /api/platform/status'] = () => ({ logged_in: false, uc_url: state.ucUrl });
    const { page, shell, context, ...rest } = await desktopPage(routes, '#/platform');
    const register = page.getByRole('button', { name: '没有账号？去用户中心注册' });
    await register.waitFor();
    const base = 'https://uc.example.com/';
    const cases = [
      [`${base}register?from=velkor`, ''],
      ['ftp://uc.example.com/', '仅支持 http(s)/mailto 链接'],
      ['HTTPS://uc.example.com/', '仅支持 http(s)/mailto 链接'],
      [`ftp://${'a'.repeat(3000)}`, '仅支持 http(s)/mailto 链接'],
      [`${base}a b`, '链接含非法字符'],
      [`${base}"x"`, '链接含非法字符'],
      [`${base}\u3000`, '链接含非法字符'],
      [`${base}${'a'.repeat(2048 - base.length)}`, ''],
      [`${base}${'a'.repeat(2049 - base.length)}`, '链接含非法字符'],
      [`${base}中文路径`, ''],
    ];
    for (const [url, refusal] of cases) {
      state.ucUrl = url;
      // The next refresh brings the address; the toasts of the case before have left by then.
      await page.clock.runFor(10_000);
      await shell.quiet();
      await register.click();
      if (refusal) {
        await page.locator('.toast', { hasText: refusal }).waitFor();
        assert.deepEqual(
          await page.locator('.toast').allTextContents(),
          [refusal],
          url.slice(0, 40),
        );
      } else {
        await waitFor(
          () =>
            shell.invocations.some(
              (i) => i.name === 'plugin:opener|open_url' && i.args.url === url,
            ),
          `the opener for ${url.slice(0, 40)}`,
        );
      }
    }
    assert.equal(shell.invocations.filter((i) => i.name === 'plugin:opener|open_url').length, 3);
    await assertClean({ page, ...rest });
    await context.close();
  });

  test('the context menu of a text field offers 粘贴 once the clipboard has been read, and pastes what was read', async () => {
    const routes = quietRoutes(() => overviewOf([bot('1', 'running')]));
    routes['GET /api/platform/status'] = () => ({ logged_in: false });
    const cases = [
      { permissions: [], pasted: null },
      { permissions: ['clipboard-read', 'clipboard-write'], pasted: '剪贴板里的账号' },
    ];
    for (const { permissions, pasted } of cases) {
      const { page, context } = await desktopPage(routes, '#/platform', noAutoRefresh, false, {
        permissions,
      });
      // Counts the page's settled clipboard reads.
      await page.evaluate(() => {
        const read = navigator.clipboard.readText.bind(navigator.clipboard);
        window.__reads = 0;
        navigator.clipboard.readText = () => {
          const reading = read();
          const count = () => (window.__reads += 1);
          reading.then(count, count);
          return reading;
        };
      });
      if (pasted) await page.evaluate((text) => navigator.clipboard.writeText(text), pasted);
      const field = page.locator('input[name="platform-username"]');
      await field.click({ button: 'right' });
      const paste = page.locator('.ctx-menu .ctx-item', { hasText: '粘贴' });
      await paste.waitFor();
      await waitFor(() => page.evaluate(() => window.__reads === 1), 'the clipboard read');
      assert.equal(
        await paste.getAttribute('aria-disabled'),
        pasted ? 'false' : 'true',
        permissions.join() || 'refused',
      );
      // A disabled item takes the click and does nothing.
      await paste.click({ force: !pasted });
      assert.equal(await field.inputValue(), pasted ?? '');
      await context.close();
    }
  });

  test('bot nicknames and the recent events are shown as isolated text', async () => {
    const bots = hostileTexts.map(([text], i) =>
      bot(`10000000${i}`, 'running', { nickname: `${text}!` }),
    );
    const rows = hostileTexts.map(([text], i) => ({
      direction: 'in',
      status: 'ok',
      detail: text,
      bot_id: bots[i].bot_id,
      scene: 'group',
      ts: 1_700_000_000_000 + i,
    }));
    const routes = quietRoutes(() => overviewOf(bots));
    routes['GET /api/events/recent'] = () => ({ rows, server_now_ms: 1 });
    const { page, context, ...rest } = await desktopPage(routes, '#/dashboard', noAutoRefresh);
    const shown = hostileTexts.map(([, escaped]) => escaped);
    await page.locator('.ev-row').first().waitFor();
    assert.deepEqual(await page.locator('.ev-row .ev-text').allTextContents(), shown);
    assert.deepEqual(
      await page.locator('.dash-bot-name strong').allTextContents(),
      shown.map((t) => `${t}!`),
    );
    await assertIsolated(page.locator('.page-dashboard'), 'the dashboard');
    await page.evaluate(() => (window.location.hash = '#/bots'));
    await page.locator('.bot-row .bot-name').first().waitFor();
    assert.deepEqual(
      await page.locator('.bot-row .bot-name').allTextContents(),
      shown.map((t) => `${t}!`),
    );
    await assertIsolated(page.locator('.page-bots'), 'the bots page');
    await assertClean({ page, ...rest });
    await context.close();
  });

  test('a change draws again only the pages that read it', async () => {
    // A page drawn again writes its search field's value back: a value put into the field behind
    // the page's back stays only while the page is not drawn again.
    let version = '1.0.4';
    let platform = { logged_in: true, username: 'op' };
    const routes = quietRoutes(() => ({
      ...overviewOf([bot('1', 'running')]),
      framework_version: version,
    }));
    routes['GET /api/platform/status'] = () => platform;
    const { page, fw, shell, context } = await desktopPage(routes, '#/logs', noAutoRefresh);
    const field = page.locator('.page-logs .log-search');
    await field.waitFor();
    const refreshData = async () => {
      const n = fw.count('GET', '/api/platform/status');
      await page.locator('.page-logs .page-head h2').click({ button: 'right' });
      await page.locator('.ctx-menu .ctx-item', { hasText: '刷新数据' }).click();
      await waitFor(() => fw.count('GET', '/api/platform/status') > n, 'the refresh');
      await shell.quiet();
    };
    const cases = [
      {
        what: 'the theme (settings), not read by the log page',
        change: async () => {
          await page.locator('.theme-btn').click();
          await page.locator('html[data-theme="light"]').waitFor({ state: 'attached' });
        },
        left: 'mark',
      },
      {
        what: 'the platform status, not read by the log page',
        change: async () => {
          platform = { logged_in: true, username: 'other' };
          await refreshData();
        },
        left: 'mark',
      },
      {
        what: 'the overview, read by the log page',
        change: async () => {
          version = '1.0.5';
          await refreshData();
          await page.locator('.conn-version', { hasText: 'v1.0.5' }).waitFor();
        },
        left: '',
      },
    ];
    for (const { what, change, left } of cases) {
      await field.evaluate((el) => {
        el.value = 'mark';
      });
      await change();
      assert.equal(await field.inputValue(), left, `the search field after a change of ${what}`);
    }
    await context.close();
  });
});

describe('bots page', () => {
  function botRoutes() {
    const state = {
      bots: [
        bot('1234567890', 'running', {
          nickname: '<img src=x onerror="window.__owned=1">',
          intents: 2 ** 25 + 2 ** 27,
          apps: ['checkin'],
        }),
      ],
    };
    const routes = quietRoutes(() =>
      overviewOf(state.bots, [
        { name: 'checkin', nickname: '签到<b>', state: 'running', bots: [] },
      ]),
    );
    routes['GET /api/platform/status'] = () => ({ logged_in: false });
    routes['POST /api/bots/create'] = (body) => {
      if (body.bot_id === '42424242') return { ok: false, detail: '机器人已存在: 42424242' };
      state.bots.push(
        bot(body.bot_id, 'starting', { sandbox: body.sandbox, intents: body.intents }),
      );
      return { ok: true, detail: 'created' };
    };
    routes['POST /api/bots/update'] = () => ({ ok: true });
    routes['POST /api/bots/delete'] = (body) => {
      state.bots = state.bots.filter((b) => b.bot_id !== body.bot_id);
      return { ok: true };
    };
    routes['POST /api/bots/control'] = (body) => {
      state.bots = state.bots.map((b) =>
        b.bot_id === body.bot_id
          ? { ...b, state: body.action === 'start' ? 'running' : 'stopped' }
          : b,
      );
      return { ok: true };
    };
    return { state, routes };
  }

  test('detail, create with each refusal, edit without a secret, stop, start and delete', async () => {
    const { routes } = botRoutes();
    const { page, fw, context, ...rest } = await desktopPage(routes, '#/bots');
    await page.locator('.page-bots h2', { hasText: '机器人管理中心' }).waitFor();
    await page.locator('.page-sub', { hasText: '1 个实例 · 1 在线' }).waitFor();
    await page.locator('.warn-bar', { hasText: '未登录平台账号' }).waitFor();

    // Text from a bot profile and an app is text, never markup.
    const detail = page.locator('.bot-detail');
    assert.equal(
      await detail.locator('h3').textContent(),
      '<img src=x onerror="window.__owned=1">',
    );
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await detail.locator('.bot-id').textContent(), '123***890');
    assert.deepEqual(await detail.locator('.facts dd').allTextContents(), [
      '正式',
      '在线',
      '2 项',
      '—',
    ]);
    assert.deepEqual(await detail.locator('.tags').first().locator('.tag').allTextContents(), [
      '群+单聊消息',
      '消息审核',
    ]);
    assert.equal(await detail.locator('.tag[title="checkin"]').textContent(), '签到<b>');

    // Create: each refusal as an error toast, the dialog kept.
    await page.getByRole('button', { name: '新增机器人' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('h3', { hasText: '新增机器人' }).waitFor();
    await dialog.getByRole('button', { name: '创建机器人' }).click();
    await page.locator('.toast', { hasText: '请输入机器人 AppID' }).waitFor();
    await dialog.locator('input[name="bot_id"]').fill('42424242');
    await dialog.getByRole('button', { name: '创建机器人' }).click();
    await page.locator('.toast', { hasText: '请输入 AppSecret' }).waitFor();
    await dialog.locator('input[name="app_secret"]').fill(' s3cret ');
    await dialog.getByRole('button', { name: '创建机器人' }).click();
    await page.locator('.toast', { hasText: '机器人已存在: 42424242' }).waitFor();
    assert.equal(await dialog.locator('input[name="bot_id"]').inputValue(), '42424242');

    await dialog.locator('input[name="bot_id"]').fill('5550001112');
    // A new bot starts with the subscriptions the set-up page gives its first bot.
    assert.equal(
      await dialog.locator('.intent-summary').textContent(),
      '已选择 3 个事件类型群成员进退、群+单聊消息、消息审核',
    );
    await dialog.locator('label.intent[title="group_member"] input').uncheck();
    await dialog.locator('label.intent[title="message_audit"] input').uncheck();
    await dialog.locator('.intent-summary', { hasText: '已选择 1 个事件类型' }).waitFor();
    await dialog.getByRole('switch').click();
    await dialog.locator('strong', { hasText: '沙箱环境' }).waitFor();
    await dialog.getByRole('button', { name: '创建机器人' }).click();
    await page.locator('.toast', { hasText: '机器人 555***112 已创建' }).waitFor();
    await dialog.waitFor({ state: 'detached' });
    const created = fw.requests.filter((r) => r.path === '/api/bots/create').at(-1);
    // The form's values go as entered.
    assert.deepEqual(created.body, {
      bot_id: '5550001112',
      app_secret: ' s3cret ',
      sandbox: true,
      intents: 2 ** 25,
    });
    await page.locator('.page-sub', { hasText: '2 个实例 · 1 在线' }).waitFor();

    // Edit the first bot: an empty secret is not sent.
    await page.locator('.bot-row').first().click();
    await detail.getByRole('button', { name: '编辑' }).click();
    await dialog.locator('h3', { hasText: '编辑机器人 123***890' }).waitFor();
    assert.equal(await dialog.locator('input[name="bot_id"]').isDisabled(), true);
    await dialog.getByRole('button', { name: '保存修改' }).click();
    await page.locator('.toast', { hasText: '机器人 123***890 配置已更新' }).waitFor();
    const updated = fw.requests.filter((r) => r.path === '/api/bots/update').at(-1);
    assert.deepEqual(updated.body, {
      bot_id: '1234567890',
      sandbox: false,
      intents: 2 ** 25 + 2 ** 27,
    });

    // Stop, start.
    await detail.getByRole('button', { name: '停止' }).click();
    await page.locator('.toast', { hasText: '123***890 已停止' }).waitFor();
    await detail.getByRole('button', { name: '启动' }).click();
    await page.locator('.toast', { hasText: '123***890 已启动' }).waitFor();

    // Delete through the danger dialog.
    await detail.getByRole('button', { name: '删除' }).click();
    await dialog.locator('p', { hasText: '确定要删除机器人 123***890 吗？' }).waitFor();
    await dialog.getByRole('button', { name: '确认删除' }).click();
    await page.locator('.toast', { hasText: '机器人 123***890 已删除' }).waitFor();
    await page.locator('.page-sub', { hasText: '1 个实例 · 0 在线' }).waitFor();
    await assertClean({ page, ...rest });
    await context.close();
  });

  test('failed actions: fall-back texts, thrown errors, an empty list', async () => {
    const routes = quietRoutes(() => overviewOf([bot('123456', 'stopped')]));
    routes['POST /api/bots/control'] = () => ({ ok: false });
    routes['POST /api/bots/delete'] = () => {
      throw '存储错误: locked';
    };
    routes['POST /api/bots/update'] = () => ({ ok: false });
    const { page, context } = await desktopPage(routes, '#/bots');
    const detail = page.locator('.bot-detail');
    // A short id shows as stars alone, as the log shows it.
    await detail.locator('.bot-id', { hasText: '****' }).waitFor();
    await detail.getByRole('button', { name: '启动' }).click();
    await page.locator('.toast', { hasText: '操作失败' }).waitFor();
    await detail.getByRole('button', { name: '编辑' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '保存修改' }).click();
    await page.locator('.toast', { hasText: '更新失败' }).waitFor();
    await page.keyboard.press('Escape');
    await detail.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确认删除' }).click();
    await page.locator('.toast', { hasText: 'Error: 存储错误: locked' }).waitFor();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await context.close();

    const empty = await desktopPage(quietRoutes(() => overviewOf([])));
    await empty.page.locator('.rail-btn[data-page="bots"]').click();
    await empty.page.locator('.empty-title', { hasText: '暂无机器人' }).waitFor();
    await empty.context.close();
  });

  test('the session state agrees with the pill and the count: only a running bot is online', async () => {
    const cases = [
      ['running', '运行中', '在线', '停止', '1 个实例 · 1 在线'],
      ['reconnecting', '重连中', '离线', '停止', '1 个实例 · 0 在线'],
      ['starting', '启动中', '离线', '启动', '1 个实例 · 0 在线'],
      ['stopped', '已停止', '离线', '启动', '1 个实例 · 0 在线'],
    ];
    for (const [state, pill, session, control, count] of cases) {
      const { page, context } = await desktopPage(
        quietRoutes(() => overviewOf([bot('1234567890', state)])),
        '#/bots',
      );
      const detail = page.locator('.bot-detail');
      await detail.locator('.pill', { hasText: pill }).waitFor();
      const facts = await detail.locator('.facts dd').allTextContents();
      assert.equal(facts[1], session, `${state}: ${facts}`);
      assert.equal(await page.locator('.page-sub').textContent(), count, state);
      await detail.getByRole('button', { name: control, exact: true }).waitFor();
      await context.close();
    }
  });

  test("on a small screen the bot's actions stay in the page, and each event choice of the dialog keeps its words on one line inside its box", async () => {
    const { page, context } = await desktopPage(
      quietRoutes(() => overviewOf([bot('1234567890', 'running')])),
      '#/bots',
      null,
      false,
      { viewport: { width: 800, height: 600 } },
    );
    await page.locator('.bot-detail-actions [aria-label="删除"]').waitFor();
    const edges = await page.evaluate(() =>
      ['.bot-detail', '.bot-detail-actions [aria-label="删除"]'].map(
        (selector) => document.querySelector(selector).getBoundingClientRect().right,
      ),
    );
    assert.ok(
      edges[1] <= edges[0] + 0.5,
      `the delete button ends at ${edges[1]}, the detail at ${edges[0]}`,
    );
    await page.getByRole('button', { name: '新增机器人' }).first().click();
    await page.locator('label.intent').first().waitFor();
    const boxes = await page.locator('label.intent').evaluateAll((labels) =>
      labels.map((label) => {
        const lines = (el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        };
        const words = [label.querySelector('.intent-label'), label.querySelector('.intent-name')];
        const box = label.getBoundingClientRect();
        return {
          name: label.title,
          lines: words.map(lines),
          inside: words.every((w) => w.getBoundingClientRect().right <= box.right + 0.5),
        };
      }),
    );
    assert.equal(boxes.length, 12);
    for (const box of boxes) assert.deepEqual([box.lines, box.inside], [[1, 1], true], box.name);
    await context.close();
  });
});

describe('setup page', () => {
  test('wrong credentials are refused with the reply; right ones create the bot and wait until it runs', async () => {
    let polls = 0;
    let bots = [];
    const routes = quietRoutes(() => {
      if (bots.length) polls += 1;
      if (polls >= 3) bots = bots.map((b) => ({ ...b, state: 'running' }));
      return overviewOf(bots);
    });
    routes['POST /api/setup/qq-credential-check'] = (body) =>
      body.app_secret === 'right'
        ? { ok: true }
        : {
            ok: false,
            reason_code: 'qq_token_failed',
            detail: 'QQ 开放平台拒绝了凭证: invalid appsecret',
          };
    routes['POST /api/bots/create'] = (body) => {
      bots = [bot(body.bot_id, 'starting', { intents: body.intents })];
      return { ok: true };
    };
    const { page, fw, context, ...rest } = await desktopPage(routes, '#/setup', noAutoRefresh);
    await page.locator('.page-setup h2', { hasText: '快速开始' }).waitFor();
    await page.getByRole('button', { name: '连接机器人' }).click();
    await page
      .locator('.connect-detail', { hasText: '请填写 QQ 开放平台的 AppID 和 AppSecret' })
      .waitFor();

    await page.locator('input[name="setup_app_id"]').fill(' 1020304050 ');
    await page.locator('input[name="setup_app_secret"]').fill('wrong');
    await page.getByRole('button', { name: '连接机器人' }).click();
    await page.locator('.connect-result', { hasText: '连接未完成' }).waitFor();
    assert.equal(
      await page.locator('.connect-detail').textContent(),
      'QQ 开放平台拒绝了凭证: invalid appsecret',
    );
    assert.equal(await page.locator('.connect-result .reason').textContent(), 'qq_token_failed');
    assert.equal(fw.count('POST', '/api/bots/create'), 0);

    await page.locator('input[name="setup_app_secret"]').fill('right');
    await page.getByRole('button', { name: '连接机器人' }).click();
    await page.locator('.connect-detail', { hasText: '机器人正在连接… 1/20' }).waitFor();
    const created = fw.requests.find((r) => r.path === '/api/bots/create');
    assert.deepEqual(created.body, {
      bot_id: '1020304050',
      app_secret: 'right',
      sandbox: false,
      intents: 184549376,
    });
    const done = page.locator('.connect-detail', { hasText: '机器人已连接，可以继续启用基础包' });
    await advanceUntil(page, () => done.isVisible(), 'the bot to run', 1500);
    assert.equal(polls, 3);
    await page.locator('.toast', { hasText: '机器人 102***050 已连接' }).waitFor();
    await assertClean({ page, ...rest });
    await context.close();
  });

  test('the result of 连接机器人 is brought into view on a short screen', async () => {
    const routes = quietRoutes(() => overviewOf([]));
    routes['POST /api/setup/qq-credential-check'] = () => ({
      ok: false,
      reason_code: 'qq_token_failed',
      detail: 'invalid appsecret',
    });
    // A 1366 x 768 screen: the whole window, and a browser tab under the browser's own bars.
    for (const viewport of [
      { width: 1366, height: 768 },
      { width: 1366, height: 657 },
    ]) {
      const { page, context, ...rest } = await desktopPage(
        routes,
        '#/setup',
        noAutoRefresh,
        false,
        { viewport },
      );
      await page.locator('input[name="setup_app_id"]').fill('1020304050');
      await page.locator('input[name="setup_app_secret"]').fill('wrong');
      await page.getByRole('button', { name: '连接机器人' }).click();
      const result = page.locator('.connect-result', { hasText: '连接未完成' });
      await result.waitFor();
      let box = null;
      const inView = () => box && box.y >= 0 && box.y + box.height <= viewport.height;
      await waitFor(async () => {
        box = await result.boundingBox();
        return inView();
      }, 'the result in view').catch(() => {});
      assert.ok(
        inView(),
        `${viewport.width} x ${viewport.height}: the result was drawn at y ${box?.y} to ${box?.y + box?.height}`,
      );
      await assertClean({ page, ...rest });
      await context.close();
    }
  });

  test('a bot that never runs: after 20 attempts the result says so', async () => {
    let bots = [];
    const routes = quietRoutes(() => overviewOf(bots));
    routes['POST /api/setup/qq-credential-check'] = () => ({ ok: true });
    routes['POST /api/bots/create'] = (body) => {
      bots = [bot(body.bot_id, 'starting')];
      return { ok: true };
    };
    const { page, fw, context } = await desktopPage(routes, '#/setup', noAutoRefresh);
    await page.locator('input[name="setup_app_id"]').fill('1020304050');
    await page.locator('input[name="setup_app_secret"]').fill('s');
    const before = fw.count('GET', '/api/overview');
    await page.getByRole('button', { name: '连接机器人' }).click();
    const final = page.locator('.connect-detail', {
      hasText: '机器人已创建，但 30 秒内未进入运行状态，请到机器人页查看详情',
    });
    await advanceUntil(page, () => final.isVisible(), 'the last attempt', 1500);
    assert.equal(fw.count('GET', '/api/overview') - before, 20);
    await context.close();
  });
});

describe('setup page: starter apps and the live check', () => {
  const botId = '1234567890';
  const app = (name, version, state, bots, extra = {}) => ({
    name,
    nickname: '',
    store_app_key: '',
    version,
    state,
    bots,
    ...extra,
  });

  test('the pack run installs, updates, binds and enables in order and goes on after a failure', async () => {
    let apps = [
      app('velkor.checkin', '0.9.0', 'running', []),
      app('welcome', '1.2.0', 'disabled', ['other'], { store_app_key: 'velkor.welcome' }),
    ];
    const routes = quietRoutes(() =>
      overviewOf([bot(botId, 'running', { nickname: '小助手' })], apps),
    );
    routes['POST /api/platform/store/install'] = (body) =>
      body.appid === 'velkor.keyword-reply'
        ? { ok: false, detail: '商店下载失败: 404' }
        : { ok: true };
    routes['POST /api/apps/bindings'] = () => ({ ok: true });
    routes['POST /api/apps/control'] = () => ({ ok: true });
    const { page, fw, context, ...rest } = await desktopPage(routes, '#/setup', noAutoRefresh);
    const run = page.getByRole('button', { name: '一键启用基础包' });
    await run.waitFor();
    const row = (key) => page.locator(`.starter-entry[data-key="${key}"]`);
    assert.equal(await row('velkor.group-kit').locator('.pill').textContent(), '未安装');
    assert.equal(await row('velkor.checkin').locator('.pill').textContent(), '需更新');
    assert.equal(await row('velkor.welcome').locator('.pill').textContent(), '已停用');
    assert.match(
      await row('velkor.group-kit').locator('.starter-meta').textContent(),
      /^velkor\.group-kit · v1\.0\.0\+ · 依赖$/,
    );
    fw.requests.length = 0;
    await run.click();
    await page.locator('.toast', { hasText: '3 个应用成功，1 个需要处理' }).waitFor();
    const results = async (key) => row(key).locator('.result').textContent();
    assert.equal(await results('velkor.group-kit'), '已安装并装配到 小助手');
    assert.equal(await results('velkor.checkin'), '已更新，当前对全部机器人生效');
    assert.equal(await results('velkor.welcome'), '已装配到 小助手');
    assert.equal(await results('velkor.keyword-reply'), '商店下载失败: 404');
    assert.equal(await row('velkor.keyword-reply').locator('.pill').textContent(), '失败');
    const writes = fw.requests.filter((r) => r.method === 'POST').map((r) => [r.path, r.body]);
    assert.deepEqual(writes, [
      ['/api/platform/store/install', { appid: 'velkor.group-kit' }],
      ['/api/apps/bindings', { app: 'velkor.group-kit', bots: [botId] }],
      ['/api/platform/store/install', { appid: 'velkor.checkin' }],
      ['/api/apps/bindings', { app: 'velkor.welcome', bots: ['other', botId] }],
      ['/api/apps/control', { app: 'velkor.welcome', action: 'enable' }],
      ['/api/platform/store/install', { appid: 'velkor.keyword-reply' }],
    ]);
    await assertClean({ page, ...rest });
    await context.close();
  });

  test('the live check: only replies after the baseline that answer an inbound message count; a pending reply times out', async () => {
    const apps = [
      'velkor.group-kit',
      'velkor.checkin',
      'velkor.welcome',
      'velkor.keyword-reply',
    ].map((k) => app(k, '1.0.0', 'running', []));
    let rows = [];
    const routes = quietRoutes(() =>
      overviewOf([bot(botId, 'running', { intents: 2 ** 25 })], apps),
    );
    routes['GET /api/events/recent'] = (body, query) =>
      query.get('limit') === '1'
        ? { rows: [], server_now_ms: 1000.7 }
        : { rows: rows.filter((r) => r.ts > Number(query.get('after_ms'))), server_now_ms: 5000 };
    const { page, fw, context, ...rest } = await desktopPage(routes, '#/setup', noAutoRefresh);
    const check = page.locator('.live-check');
    await check.locator('h3', { hasText: '去群里发送「@机器人 签到帮助」并开始检测' }).waitFor();
    assert.equal(await check.locator('.pill').textContent(), '尚未检测');
    await check.getByRole('button', { name: '开始检测' }).click();
    await check.locator('.pill', { hasText: '检测中' }).waitFor();
    await check.locator('.steps strong', { hasText: '等待群消息' }).waitFor();
    const checks = () =>
      fw.requests.filter((r) => r.path === '/api/events/recent' && r.query.includes('bot_id'));
    await waitFor(() => checks().length >= 2, 'a poll');
    assert.deepEqual(
      checks()
        .slice(0, 2)
        .map((r) => r.query),
      [
        `bot_id=${botId}&scene=group&limit=1`,
        `after_ms=1000&bot_id=${botId}&scene=group&limit=100`,
      ],
    );

    const row = (extra) => ({
      app: null,
      audit_id: null,
      bot_id: botId,
      scene: 'group',
      target: 'g1',
      correlation_id: 'c1',
      detail: null,
      ...extra,
    });
    // An old sent reply and one of another app never pass the check.
    rows = [
      row({ ts: 1000, app: 'velkor.checkin', direction: 'out', status: 'sent' }),
      row({ ts: 1500, direction: 'in', status: 'received', detail: 'GROUP_AT_MESSAGE_CREATE' }),
      row({ ts: 1600, app: 'velkor.welcome', direction: 'out', status: 'sent' }),
    ];
    await advanceUntil(
      page,
      () => check.locator('.steps strong', { hasText: '已收到，等待回复' }).isVisible(),
      'the inbound mark',
      1500,
    );
    rows.push(row({ ts: 1700, app: 'velkor.checkin', direction: 'out', status: 'pending' }));
    await advanceUntil(
      page,
      () => check.locator('.pill', { hasText: 'QQ 审核中' }).isVisible(),
      'the pending reply',
      1500,
    );
    await page.clock.runFor(60_000);
    await check.locator('.pill', { hasText: '等待重试' }).waitFor();
    assert.equal(
      await check.locator('.check-message').textContent(),
      'QQ 已接收回复并进入审核，但当前机器人未订阅消息审核回执。请到机器人设置勾选“消息审核结果”并重启后重试',
    );

    rows.push(row({ ts: 1800, app: 'velkor.checkin', direction: 'out', status: 'sent' }));
    await check.getByRole('button', { name: '重试检测' }).click();
    await advanceUntil(
      page,
      () => check.locator('.pill', { hasText: '验收通过' }).isVisible(),
      'the sent reply',
      1500,
    );
    await check.locator('.steps strong', { hasText: '验证通过' }).waitFor();
    await assertClean({ page, ...rest });
    await context.close();
  });
});

describe('without a cloud platform', () => {
  const folders = { apps_dir: '/srv/velkor/apps', dev_dir: '/srv/velkor/dev' };
  function localRoutes(overview) {
    const routes = quietRoutes(overview);
    routes['GET /api/platform/status'] = () => ({ configured: false, logged_in: false });
    return routes;
  }
  const shownText = (page) => page.locator('.page-area').textContent();

  test('the set-up page: the credential form first and in view, the local folders instead of the starter set, complete once the bot runs', async () => {
    let bots = [];
    const routes = localRoutes(() => ({ ...overviewOf(bots), ...folders }));
    routes['POST /api/setup/qq-credential-check'] = () => ({ ok: true });
    routes['POST /api/bots/create'] = (body) => {
      bots = [bot(body.bot_id, 'running', { intents: body.intents })];
      return { ok: true };
    };
    for (const viewport of [
      { width: 1366, height: 768 },
      { width: 800, height: 600 },
    ]) {
      const { page, fw, context, ...rest } = await desktopPage(
        routes,
        '#/setup',
        noAutoRefresh,
        false,
        { viewport },
      );
      const where = `${viewport.width} x ${viewport.height}`;
      await page.locator('.local-apps').waitFor();
      // What a first-time operator can do is on the first screen, whole.
      for (const control of [
        page.locator('input[name="setup_app_id"]'),
        page.locator('input[name="setup_app_secret"]'),
        page.getByRole('button', { name: '连接机器人' }),
      ]) {
        const box = await control.boundingBox();
        assert.ok(
          box && box.y >= 0 && box.y + box.height <= viewport.height,
          `${where}: drawn at y ${box?.y} to ${box?.y + box?.height}`,
        );
      }
      // The starter set needs the store: the page names the two folders instead, with their paths.
      const local = page.locator('.local-apps');
      assert.match(await local.locator('h3').textContent(), /^添加应用$/);
      assert.match(await local.locator('.panel-head .hint').textContent(), /^未配置云平台/);
      assert.deepEqual(await local.locator('.local-path').allTextContents(), [
        folders.dev_dir,
        folders.apps_dir,
      ]);
      const ways = await local.locator('.local-ways li').allTextContents();
      assert.match(
        ways[0],
        /开发中应用开启开发者模式（设置 → 开发者 → 开发者模式）.*dev 目录/,
        ways[0],
      );
      assert.match(ways[1], /已签名的分发包.*\.vkp.*trust\/keys\.json/, ways[1]);
      // The file name pattern is never cut across two lines.
      const fileName = local.locator('.file-name');
      assert.equal(await fileName.textContent(), 'app.<名称>.velkor.so');
      assert.equal(await fileName.evaluate((e) => e.getClientRects().length), 1, where);
      assert.equal(await page.getByRole('button', { name: '一键启用基础包' }).count(), 0);
      assert.deepEqual(await page.locator('.tile-title').allTextContents(), [
        'QQ 机器人',
        '应用（可选）',
      ]);
      assert.equal(await page.locator('.score-value').textContent(), '0/1');
      const text = await shownText(page);
      assert.ok(!text.includes('登录'), `${where}: ${text}`);
      // The rail keeps its store page (which says how to configure a platform); the set-up page
      // sends nobody there.
      const shortcuts = await page.locator('.page-area .shortcuts button').allTextContents();
      assert.deepEqual(shortcuts, ['机器人', '应用'], where);
      await assertClean({ page, ...rest });
      if (viewport.width === 1366) {
        await context.close();
        continue;
      }

      await page.locator('input[name="setup_app_id"]').fill('1020304050');
      await page.locator('input[name="setup_app_secret"]').fill('s3cret');
      await page.getByRole('button', { name: '连接机器人' }).click();
      await page.locator('.connect-detail', { hasText: '机器人已连接，快速开始已完成' }).waitFor();
      assert.equal(await page.locator('.score-value').textContent(), '1/1');
      assert.equal(
        await page.locator('.score span').nth(1).textContent(),
        '机器人已连接，快速开始已完成',
      );
      assert.equal(await page.locator('.tile.done .tile-title').textContent(), 'QQ 机器人');
      const created = fw.requests.find((r) => r.path === '/api/bots/create');
      assert.equal(created.body.intents, 2 ** 24 + 2 ** 25 + 2 ** 27);
      const after = await shownText(page);
      assert.ok(!after.includes('登录') && !after.includes('启用基础包'), after);
      await assertClean({ page, ...rest });
      await context.close();
    }
  });

  test('bots and settings: no sign-in bar, no agreement to confirm, no update answer, the real developer folder', async () => {
    const routes = localRoutes(() => ({
      ...overviewOf([bot('1234567890', 'running')]),
      ...folders,
    }));
    routes['GET /api/platform/update-state'] = () => ({ ok: true, update: null });
    const { page, fw, context, ...rest } = await desktopPage(routes, '#/bots', noAutoRefresh);
    await page.locator('.page-sub', { hasText: '1 个实例 · 1 在线' }).waitFor();
    await waitFor(() => fw.count('GET', '/api/platform/status') > 0, 'the platform status');
    assert.equal(await page.locator('.warn-bar').count(), 0);
    assert.ok(!(await shownText(page)).includes('登录'));

    await page.evaluate(() => (window.location.hash = '#/settings'));
    await page.locator('[data-tab="runtime"]').click();
    const version = page.locator('.version-card');
    await version.locator('.cloud-off-updates').waitFor();
    assert.equal(
      await version.locator('.version-line').textContent(),
      '当前版本 v1.0.4 · 未检查更新',
    );
    assert.equal(
      await version.locator('.cloud-off-updates').textContent(),
      '新版本通过云平台查询，本机未配置云平台，因此无法检查更新。',
    );
    assert.equal(await version.getByRole('button').count(), 0);
    assert.equal(fw.count('GET', '/api/platform/update-state'), 0);
    assert.equal(
      await page.locator('.account-card .account-row').textContent(),
      '本机未配置云平台，不使用平台账号。',
    );
    assert.equal(await page.locator('.account-card').getByRole('button').count(), 0);

    await page.locator('[data-tab="agreement"]').click();
    const agreement = page.locator('.page-settings .panel');
    await agreement.locator('.agreement-off').waitFor();
    assert.equal(await agreement.locator('.pill').textContent(), '无需确认');
    assert.equal(
      await agreement.locator('.agreement-off').textContent(),
      '本机未配置云平台：平台的《用户协议》与《隐私政策》只在使用云平台时适用，无需阅读或确认。',
    );
    assert.equal(await agreement.getByRole('button').count(), 0);

    await page.locator('[data-tab="developer"]').click();
    assert.equal(await page.locator('.dev-notes .dev-dir').textContent(), folders.dev_dir);
    assert.match(
      await page.locator('.dev-notes li').first().textContent(),
      /^· 开发中应用放在程序旁的 dev 目录下.*：\/srv\/velkor\/dev$/,
    );
    await assertClean({ page, ...rest });
    await context.close();
  });

  test('with a cloud platform: 已是最新 only once a check has answered; the agreement opened to read again closes on Escape', async () => {
    const routes = quietRoutes(() => overviewOf([bot('1234567890', 'running')]));
    let updateDown = true;
    routes['GET /api/platform/update-state'] = () => {
      if (updateDown) throw '平台请求失败: 连接被拒绝';
      return { ok: true, update: null };
    };
    routes['GET /api/platform/agreements'] = () => ({
      ok: true,
      agreements: {
        user: { title: '用户协议', version: '2', content: '正文' },
        privacy: { title: '隐私政策', version: '3', content: '正文' },
      },
    });
    const { page, context } = await desktopPage(routes, '#/settings', noAutoRefresh);
    await page.locator('[data-tab="runtime"]').click();
    const line = page.locator('.version-card .version-line');
    await page.locator('.toast', { hasText: '检查更新失败：平台请求失败: 连接被拒绝' }).waitFor();
    assert.equal(await line.textContent(), '当前版本 v1.0.4 ');
    updateDown = false;
    await page.getByRole('button', { name: '检查更新' }).click();
    await line.locator('.ok-text', { hasText: '· 已是最新' }).waitFor();

    await page.locator('[data-tab="agreement"]').click();
    await page.getByRole('button', { name: '重新阅读协议' }).click();
    const gate = page.locator('.agreement-gate');
    await gate.locator('.agreement-panes').waitFor();
    await page.keyboard.press('Escape');
    await gate.waitFor({ state: 'detached' });
    await context.close();
  });
});

describe('a load that fails', () => {
  test('a stopped program: each page says why with a retry instead of its empty state, and nothing of a platform; the pill turns at the first failed poll', async () => {
    const routes = quietRoutes(() => overviewOf([bot('1234567890', 'running')], []));
    routes['GET /api/platform/status'] = () => ({ configured: false, logged_in: false });
    const { page, fw, context } = await desktopPage(routes, '#/bots');
    await page.locator('.bot-row').waitFor();
    await waitFor(() => fw.count('GET', '/api/platform/status') > 0, 'the platform status');
    assert.equal(await page.locator('.conn-word').textContent(), '运行中');
    await pauseClock(page);
    // The program stops: the next periodic refresh fails, and the pill says so at once.
    fw.down = '无法连接程序的界面服务';
    const polls = fw.count('GET', '/api/overview');
    await page.clock.runFor(10_000);
    await waitFor(() => fw.count('GET', '/api/overview') > polls, 'the next refresh');
    await page.locator('.conn-word', { hasText: '异常' }).waitFor();
    await page.clock.resume();

    const failed = page.locator('.load-failed');
    const pages = [
      ['bots', '机器人列表加载失败'],
      ['setup', '状态读取失败'],
      ['apps', '应用列表加载失败'],
      ['dashboard', '未能连接管理面'],
      ['stats', '统计数据加载失败'],
    ];
    for (const [id, title] of pages) {
      await page.evaluate((hash) => (window.location.hash = hash), `#/${id}`);
      await failed.locator('.empty-title', { hasText: title }).waitFor();
      assert.equal(await failed.locator('.load-failed-reason').textContent(), fw.down, id);
      assert.equal(await page.locator('.empty:not(.load-failed)').count(), 0, id);
      const text = await page.locator('.page-area').textContent();
      assert.ok(!text.includes('登录'), `${id}: ${text}`);
      if (id === 'apps') {
        // No count of a list that could not be read.
        assert.equal(await page.locator('.page-sub').textContent(), '应用列表未能读取');
      }
      if (id === 'dashboard') {
        // The access token is in the address file, never in the log.
        const hint = await failed.locator('.empty-sub').textContent();
        assert.ok(hint.includes('data/console.url') && !hint.includes('日志'), hint);
      }
    }

    // The settings page shows no counts it could not read, and still knows of no platform.
    await page.evaluate(() => (window.location.hash = '#/settings'));
    await page.locator('[data-tab="runtime"]').click();
    await page.locator('.status-line', { hasText: '管理面不可达' }).waitFor();
    assert.deepEqual(await page.locator('.page-settings .tile-value').allTextContents(), [
      '—',
      '—',
      '—',
      '—',
    ]);
    await page.locator('.version-card .cloud-off-updates').waitFor();
    const settingsText = await page.locator('.page-area').textContent();
    assert.ok(!settingsText.includes('登录'), settingsText);

    // A retry that fails again keeps saying why; one that succeeds shows the data.
    await page.evaluate(() => (window.location.hash = '#/bots'));
    assert.equal(await page.locator('.page-sub').textContent(), '机器人列表未能读取');
    await failed.getByRole('button', { name: '重试' }).click();
    await waitFor(() => fw.count('GET', '/api/overview') > polls + 1, 'the retry');
    await failed.locator('.load-failed-reason', { hasText: fw.down }).waitFor();
    fw.down = null;
    await failed.getByRole('button', { name: '重试' }).click();
    await page.locator('.bot-row').waitFor();
    assert.equal(await failed.count(), 0);
    await context.close();
  });

  test('figures the dashboard could not load are not shown as zeros or empty', async () => {
    const routes = quietRoutes(() => overviewOf([bot('1234567890', 'running')]));
    routes['GET /api/stats/series'] = () => {
      throw '存储错误: disk I/O error';
    };
    const { page, context } = await desktopPage(routes, '#/dashboard', noAutoRefresh);
    const trend = page.locator('.dash-trend .load-failed');
    await trend.locator('.empty-title', { hasText: '趋势数据加载失败' }).waitFor();
    assert.equal(
      await trend.locator('.load-failed-reason').textContent(),
      '存储错误: disk I/O error',
    );
    assert.equal(
      await page.locator('.dash-events .load-failed .empty-title').textContent(),
      '最近事件加载失败',
    );
    assert.equal(await page.locator('.fig-traffic .fig-value').textContent(), '—');
    assert.equal(await page.locator('.conn-word').textContent(), '运行中');
    routes['GET /api/stats/series'] = () => ({ buckets: [] });
    await trend.getByRole('button', { name: '重试' }).click();
    await page.locator('.dash-trend .empty-title', { hasText: '暂无趋势数据' }).waitFor();
    assert.equal(await page.locator('.load-failed').count(), 0);
    await context.close();
  });
});

describe('charts', () => {
  test('small counts show each whole number once on the value axis', async () => {
    const hour = 3_600_000;
    const routes = quietRoutes(() => overviewOf([bot('1234567890', 'running')]));
    routes['GET /api/stats'] = () => ({
      bots: [{ bot_id: '1234567890', events_in: 1, replies_out: 1, errors: 0 }],
      apps: [],
    });
    routes['GET /api/stats/series'] = () => ({
      buckets: [{ ts: Math.floor(Date.now() / hour) * hour, events_in: 1, replies_out: 1 }],
    });
    const { page, context } = await desktopPage(routes, '#/dashboard', noAutoRefresh);
    const axis = (chart) => page.locator(`${chart} svg > g:not([data-series], .bar-group) > text`);
    await page.locator('.dash-trend .chart-svg').waitFor();
    assert.deepEqual(await axis('.dash-trend').allTextContents(), ['0', '1']);
    await page.evaluate(() => (window.location.hash = '#/stats'));
    await page.locator('.stat-bars .chart-svg').waitFor();
    assert.deepEqual(await axis('.stat-bars').allTextContents(), ['0', '1']);
    await context.close();
  });
});

describe('browser mode', () => {
  test('the token gate, 401 handling, the token kept, and the no-server message', async () => {
    const token = 'tok-' + 'a'.repeat(20);
    server.requests = [];
    server.unreachable = false;
    server.api = ({ path, headers }) => {
      if (path === '/api/panel/bootstrap') return { body: {} };
      if (headers['x-panel-token'] !== token)
        return { status: 401, body: { message: '访问令牌无效' } };
      if (path.startsWith('/api/overview'))
        return { body: overviewOf([bot('1234567890', 'running')]) };
      if (path.startsWith('/api/platform/agree-status'))
        return { body: { ok: true, needs_confirm: false } };
      return { body: { ok: true } };
    };
    const context = await browser.newContext();
    const { page, problems } = await watchedPage(context);
    await page.goto(`${server.base}/index.html#/bots`);
    await page.locator('.token-gate h2', { hasText: '输入访问令牌' }).waitFor();
    assert.equal(await page.locator('.conn-word').textContent(), '待解锁');
    assert.equal(await page.locator('.conn-chip').getAttribute('title'), '需要访问令牌');
    await page.locator('.token-gate button').click();
    await page.locator('.gate-message', { hasText: '请粘贴容器日志里的访问令牌' }).waitFor();
    await page.locator('.token-input').fill(`  ${token} `);
    await page.locator('.token-gate button').click();
    await page.locator('.conn-word', { hasText: '运行中' }).waitFor();
    assert.equal(
      await page.evaluate(() => localStorage.getItem('velkor-console.web-token.perm')),
      token,
    );
    assert.ok(
      server.requests.some(
        (r) => r.path === '/api/overview' && r.headers['x-panel-token'] === token,
      ),
    );

    // A token in the address is kept and taken out of the address bar.
    const other = await browser.newContext();
    const fresh = await other.newPage();
    await fresh.goto(`${server.base}/index.html?token=${token}&x=1#/bots`);
    await fresh.locator('.conn-word', { hasText: '运行中' }).waitFor();
    assert.equal(new URL(fresh.url()).search, '?x=1');
    assert.equal(
      await fresh.evaluate(() => sessionStorage.getItem('velkor-console.web-token')),
      token,
    );
    await other.close();

    // The server goes away.
    server.unreachable = true;
    await page.getByRole('button', { name: '刷新' }).click();
    await page
      .locator('.toast', { hasText: '无法连接框架 Web 服务（进程未运行或网络不可达）' })
      .waitFor();
    await page.locator('.conn-word', { hasText: '异常' }).waitFor();
    server.unreachable = false;
    // Failed requests log network errors to the console; nothing else may appear.
    assert.deepEqual(
      problems.filter((p) => !/Failed to load resource|net::ERR_/.test(p)),
      [],
    );
    await context.close();
  });
});
