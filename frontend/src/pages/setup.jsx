// The setup page: connect a first bot, install and assign the starter apps, then check that a
// real group message got a real reply.
import { useEffect, useRef, useState } from 'preact/hooks';
import { botName, maskId, stateBadge } from '../bot_rules.js';
import { useConsole, usePlatform } from '../context.js';
import { apiRequest } from '../shell.js';
import {
  compareVersions,
  entryStatus,
  findApp,
  responderKey,
  setReady,
  starterApps,
} from '../starter.js';
import { Button, Icon, StatusPill, Toggle } from '../widgets.jsx';

const connectAttempts = 20;
const connectPauseMs = 1500;
const checkWindowMs = 60_000;
const checkPauseMs = 1500;
// group_member, group_and_c2c and message_audit
const firstBotIntents = 2 ** 24 + 2 ** 25 + 2 ** 27;
const messageAuditBit = 27;

const checkingStates = new Set(['waiting-in', 'waiting-out', 'pending']);

export function SetupPage() {
  const { overview, refreshOverview, refreshAll, setPage, toast } = useConsole();
  const { platform } = usePlatform();
  const bots = overview?.bots ?? [];
  const apps = overview?.apps ?? [];
  const loggedIn = Boolean(platform?.logged_in);

  const [selectedId, setSelectedId] = useState(null);
  const [optional, setOptional] = useState(false);
  const [packRunning, setPackRunning] = useState(false);
  const [rechecking, setRechecking] = useState(false);
  const [currentKey, setCurrentKey] = useState(null);
  const [results, setResults] = useState({});
  const [appId, setAppId] = useState('');
  const [appSecret, setAppSecret] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [connectResult, setConnectResult] = useState(null);
  // Each new connection result is brought into view: on a short window it is drawn below the
  // form, under the fold.
  const connectResultBox = useRef(null);
  useEffect(() => {
    if (connectResult) connectResultBox.current?.scrollIntoView({ block: 'nearest' });
  }, [connectResult]);
  const [check, setCheck] = useState({ state: 'idle', message: '' });

  const alive = useRef(true);
  const timers = useRef(new Set());
  const generation = useRef(0);
  const checkTimer = useRef(null);
  useEffect(
    () => () => {
      alive.current = false;
      generation.current += 1;
      clearTimeout(checkTimer.current);
      timers.current.forEach((t) => clearTimeout(t));
    },
    [],
  );
  const pause = (ms) =>
    new Promise((resolve) => {
      const t = setTimeout(() => {
        timers.current.delete(t);
        resolve();
      }, ms);
      timers.current.add(t);
    });

  // Selection: keep the chosen bot while it exists, else the first running one, else the first.
  const selected =
    bots.find((b) => b.bot_id === selectedId) ??
    bots.find((b) => b.state === 'running') ??
    bots[0] ??
    null;
  useEffect(() => {
    if ((selected?.bot_id ?? null) !== selectedId) setSelectedId(selected?.bot_id ?? null);
  }, [selected, selectedId]);

  const botId = selected?.bot_id ?? '';
  const botRuns = selected?.state === 'running';
  const coreReady = Boolean(selected) && setReady(apps, 'core', botId);
  const optionalReady = Boolean(selected) && setReady(apps, 'optional', botId);
  const score = (botRuns ? 1 : 0) + (coreReady ? 1 : 0);
  const checking = checkingStates.has(check.state);
  const coreCount = starterApps.filter((e) => e.group === 'core').length;
  const entries = starterApps.filter((e) => optional || e.group === 'core');

  const cancelCheck = (state) => {
    generation.current += 1;
    clearTimeout(checkTimer.current);
    if (state) setCheck({ state, message: '' });
  };

  const chooseBot = (id) => {
    if (id === selectedId) return;
    cancelCheck(checking ? 'idle' : null);
    setResults({});
    setSelectedId(id);
  };

  const setResult = (key, kind, detail) => setResults((r) => ({ ...r, [key]: { kind, detail } }));

  // ---- connecting the first bot ----
  const connect = async () => {
    const id = appId.trim();
    const secret = appSecret.trim();
    if (!id || !secret) {
      setConnectResult({ kind: 'error', detail: '请填写 QQ 开放平台的 AppID 和 AppSecret' });
      return;
    }
    setConnecting(true);
    try {
      setConnectResult({ kind: 'working', detail: '正在验证 QQ 机器人凭证…' });
      const checked = await apiRequest('POST', '/api/setup/qq-credential-check', {
        bot_id: id,
        app_secret: secret,
      });
      if (!alive.current) return;
      if (!checked?.ok) {
        setConnectResult({
          kind: 'error',
          detail: checked?.detail || 'QQ 机器人凭证校验未通过',
          reason: checked?.reason_code,
        });
        return;
      }
      setConnectResult({ kind: 'working', detail: '凭证校验通过，正在本机创建机器人…' });
      const created = await apiRequest('POST', '/api/bots/create', {
        bot_id: id,
        app_secret: secret,
        sandbox: false,
        intents: firstBotIntents,
      });
      if (!alive.current) return;
      if (!created?.ok) {
        setConnectResult({
          kind: 'error',
          detail: created?.detail || '机器人创建失败',
          reason: created?.reason_code,
        });
        return;
      }
      setConnectResult({ kind: 'working', detail: '配置已保存，正在等待机器人连接…' });
      for (let attempt = 1; attempt <= connectAttempts; attempt += 1) {
        if (attempt > 1) await pause(connectPauseMs);
        if (!alive.current) return;
        let reply = null;
        try {
          reply = await refreshOverview();
        } catch {
          reply = null;
        }
        if (!alive.current) return;
        const bot = reply?.bots?.find((b) => b.bot_id === id);
        if (bot?.state === 'running') {
          setSelectedId(id);
          setAppSecret('');
          setConnectResult({ kind: 'ok', detail: '机器人已连接，可以继续启用基础包' });
          toast('ok', `机器人 ${maskId(id)} 已连接`);
          return;
        }
        if (bot?.state === 'fatal') {
          setConnectResult({
            kind: 'error',
            detail: bot.detail || '机器人连接失败，请检查凭证和开放平台配置',
          });
          return;
        }
        setConnectResult({
          kind: 'working',
          detail: `机器人正在连接… ${attempt}/${connectAttempts}`,
        });
      }
      setConnectResult({
        kind: 'error',
        detail: '机器人已创建，但 30 秒内未进入运行状态，请到机器人页查看详情',
      });
    } catch (failure) {
      if (alive.current) setConnectResult({ kind: 'error', detail: failure.message });
    } finally {
      if (alive.current) setConnecting(false);
    }
  };

  // ---- installing and assigning the starter set ----
  const runPack = async () => {
    const bot = selected;
    if (!bot) return;
    const name = botName(bot);
    setPackRunning(true);
    setResults({});
    let successes = 0;
    let failures = 0;
    let known = apps;
    for (const entry of entries) {
      if (!alive.current) return;
      setCurrentKey(entry.key);
      setResult(entry.key, 'working', '正在处理…');
      const fail = (detail) => {
        failures += 1;
        setResult(entry.key, 'error', detail);
      };
      try {
        const app = findApp(known, entry);
        const needsUpdate = Boolean(app) && compareVersions(app.version, entry.requiredVersion) < 0;
        const installed = !app;
        if (!app || needsUpdate) {
          const reply = await apiRequest('POST', '/api/platform/store/install', {
            appid: entry.key,
          });
          if (!reply?.ok) {
            fail(reply?.detail || (needsUpdate ? '商店更新失败' : '商店安装失败'));
            continue;
          }
          setResult(entry.key, 'working', `${needsUpdate ? '已更新' : '已安装'}，正在装配机器人…`);
        }
        const appBots = Array.isArray(app?.bots) ? app.bots : [];
        const servesAll = Boolean(app) && appBots.length === 0;
        if (!servesAll) {
          const list = installed ? [bot.bot_id] : [...new Set([...appBots, bot.bot_id])];
          const reply = await apiRequest('POST', '/api/apps/bindings', {
            app: entry.key,
            bots: list,
          });
          if (!reply?.ok) {
            fail(`应用已安装，但装配失败：${reply?.detail || '未知错误'}`);
            continue;
          }
        }
        if (app && !needsUpdate && app.state !== 'running' && app.state !== 'starting') {
          const reply = await apiRequest('POST', '/api/apps/control', {
            app: entry.key,
            action: 'enable',
          });
          if (!reply?.ok) {
            fail(`应用已装配，但启用失败：${reply?.detail || '未知错误'}`);
            continue;
          }
        }
        let detail;
        if (needsUpdate && servesAll) detail = '已更新，当前对全部机器人生效';
        else if (needsUpdate) detail = `已更新并装配到 ${name}`;
        else if (installed) detail = `已安装并装配到 ${name}`;
        else if (servesAll) detail = '已安装，当前对全部机器人生效';
        else detail = `已装配到 ${name}`;
        successes += 1;
        setResult(entry.key, 'ok', detail);
      } catch (failure) {
        fail(failure.message);
      }
    }
    if (!alive.current) return;
    setCurrentKey(null);
    try {
      known = (await refreshOverview())?.apps ?? known;
    } catch {
      // the page keeps the last overview
    }
    if (!alive.current) return;
    setPackRunning(false);
    if (failures === 0) toast('ok', `${successes} 个应用已完成检查与装配`);
    else toast('err', `${successes} 个应用成功，${failures} 个需要处理`);
  };

  const recheck = async () => {
    setRechecking(true);
    setResults({});
    await refreshAll();
    if (!alive.current) return;
    setRechecking(false);
    toast('ok', '状态已重新检测');
  };

  // ---- the live check ----
  const startCheck = async () => {
    const bot = selected;
    if (!bot) return;
    cancelCheck(null);
    const gen = generation.current;
    const current = () => alive.current && gen === generation.current;
    setCheck({ state: 'waiting-in', message: '' });
    let baseline;
    try {
      const reply = await apiRequest(
        'GET',
        `/api/events/recent?bot_id=${encodeURIComponent(bot.bot_id)}&scene=group&limit=1`,
      );
      if (!current()) return;
      const now = Number(reply?.server_now_ms);
      if (typeof reply?.server_now_ms !== 'number' || !Number.isFinite(now) || now <= 0) {
        setCheck({ state: 'failed', message: '无法获取服务端检测时间，请确认框架已更新后重试' });
        return;
      }
      baseline = Math.trunc(now);
    } catch {
      if (current())
        setCheck({ state: 'failed', message: '无法读取事件检测基准，请检查框架状态后重试' });
      return;
    }
    const deadline = Date.now() + checkWindowMs;
    const marks = new Map();
    let pendingSeen = false;
    const responderName = findApp(
      apps,
      starterApps.find((e) => e.key === responderKey),
    )?.name;
    const fromResponderApp = (r) =>
      r.app === responderKey || (responderName && r.app === responderName);
    const lacksAudit = Math.floor(Number(bot.intents || 0) / 2 ** messageAuditBit) % 2 === 0;
    const timeout = () => {
      let message;
      if (pendingSeen && lacksAudit) {
        message =
          'QQ 已接收回复并进入审核，但当前机器人未订阅消息审核回执。请到机器人设置勾选“消息审核结果”并重启后重试';
      } else if (pendingSeen) message = '回复正在 QQ 审核，60 秒内尚未确认送达。请稍后重试检测';
      else message = '60 秒内未完成收发验证。请确认在机器人所在群聊发送，并检查机器人和应用状态';
      setCheck({ state: 'timeout', message });
    };
    const poll = async () => {
      if (!current()) return;
      if (Date.now() >= deadline) {
        timeout();
        return;
      }
      try {
        const reply = await apiRequest(
          'GET',
          `/api/events/recent?after_ms=${baseline}&bot_id=${encodeURIComponent(bot.bot_id)}&scene=group&limit=100`,
        );
        if (!current()) return;
        const rows = (reply?.rows ?? []).filter(
          (r) => Number(r.ts) > baseline && r.bot_id === bot.bot_id && r.scene === 'group',
        );
        for (const r of rows) {
          if (
            r.direction === 'in' &&
            r.target &&
            r.correlation_id &&
            (r.detail === 'GROUP_AT_MESSAGE_CREATE' || r.detail === 'GROUP_MESSAGE_CREATE')
          ) {
            const key = `${r.target}\n${r.correlation_id}`;
            if (!marks.has(key) || Number(r.ts) < marks.get(key)) marks.set(key, Number(r.ts));
          }
        }
        const answers = (r) => {
          if (!r.target || !r.correlation_id) return false;
          const mark = marks.get(`${r.target}\n${r.correlation_id}`);
          return mark !== undefined && Number(r.ts) >= mark;
        };
        const fromResponder = rows.filter((r) => fromResponderApp(r) && answers(r));
        const failed = fromResponder.find((r) => r.status === 'error');
        if (failed) {
          setCheck({
            state: 'failed',
            message: failed.detail || '签到应用回复失败，请到日志页查看详情',
          });
          return;
        }
        const outbound = fromResponder.filter((r) => r.direction === 'out');
        if (outbound.some((r) => r.status === 'sent')) {
          setCheck({ state: 'passed', message: '' });
          return;
        }
        if (outbound.some((r) => r.status === 'pending')) {
          pendingSeen = true;
          setCheck({ state: 'pending', message: '' });
        } else if (marks.size > 0 && !pendingSeen) {
          setCheck({ state: 'waiting-out', message: '' });
        }
      } catch {
        // the next poll tries again
      }
      if (!current()) return;
      const left = deadline - Date.now();
      if (left <= 0) {
        timeout();
        return;
      }
      checkTimer.current = setTimeout(poll, Math.min(checkPauseMs, left));
    };
    poll();
  };

  const busy = packRunning || connecting || checking;
  const showCheck = botRuns && coreReady;
  const doneCount = entries.filter(
    (e) => results[e.key] && results[e.key].kind !== 'working',
  ).length;

  const entryRow = (entry) => {
    const result = results[entry.key];
    const status = result
      ? {
          error: { tone: 'bad', label: '失败' },
          working: { tone: 'acc', label: '处理中' },
          ok: { tone: 'ok', label: '已完成' },
        }[result.kind]
      : entryStatus(apps, entry, botId, stateBadge);
    return (
      <li
        key={entry.key}
        class={`starter-entry ${currentKey === entry.key ? 'current' : ''} ${entry.group === 'optional' && optional ? 'picked' : ''}`}
        data-key={entry.key}
      >
        <Icon name="apps" />
        <div class="starter-text">
          <strong>{entry.name}</strong>
          <span class="starter-meta">
            {entry.key} · v{entry.requiredVersion}+{entry.dependency ? ' · 依赖' : ''}
          </span>
          <span>{entry.summary}</span>
          <span class="hint">{entry.note}</span>
          {result && <span class={`result result-${result.kind}`}>{result.detail}</span>}
        </div>
        <StatusPill tone={status.tone} label={status.label} />
      </li>
    );
  };

  const mainLabel = packRunning
    ? `正在处理 ${starterApps.find((e) => e.key === currentKey)?.name ?? '应用'}…`
    : coreReady && (!optional || optionalReady)
      ? '重新检查并装配'
      : '一键启用基础包';

  const checkPill = {
    passed: ['ok', '验收通过'],
    failed: ['bad', '发现错误'],
    timeout: ['warn', '等待重试'],
    pending: ['acc', 'QQ 审核中'],
    'waiting-in': ['acc', '检测中'],
    'waiting-out': ['acc', '检测中'],
    idle: ['idle', '尚未检测'],
  }[check.state];
  const replyStep =
    {
      passed: '验证通过',
      pending: '回复正在 QQ 审核，尚未送达',
      'waiting-out': '已收到，等待回复',
      failed: '回复失败',
      timeout: '检测超时',
    }[check.state] ?? '核对签到回复';
  const inboundStep =
    check.state === 'waiting-in'
      ? '等待群消息'
      : check.state === 'idle'
        ? '接收群消息'
        : '已收到群消息';

  return (
    <div class="page page-setup">
      <header class="page-head">
        <div>
          <h2>快速开始</h2>
          <p class="page-sub">用 10 分钟完成首个可验证的群运营闭环</p>
        </div>
        <div class="page-actions">
          <Button disabled={packRunning || connecting || checking || rechecking} onClick={recheck}>
            {rechecking ? '检测中…' : '重新检测'}
          </Button>
          <Button kind="ghost" onClick={() => setPage('dashboard')}>
            返回总览
          </Button>
        </div>
      </header>

      <section class="hero">
        <p class="eyebrow">VELKORBOT STARTER</p>
        <h3>先让机器人在群里跑起来</h3>
        <p>
          连接一个 QQ 机器人，安装官方基础包，然后到群里发送“@机器人
          签到帮助”验证。机器人凭证只会交给本机框架完成创建。
        </p>
        <div class="score">
          <span class="score-value">{score}/2</span>
          <span>{score === 2 ? '基础闭环已就绪' : '项准备完成'}</span>
          <progress max="2" value={score} />
        </div>
      </section>

      <div class="tiles">
        <Tile
          done={loggedIn}
          title="平台账号（可选）"
          onClick={() => setPage('platform')}
          text={
            loggedIn
              ? `已登录${platform?.username ? ` · ${platform.username}` : ''}`
              : '本机建号不需要；商店与托管需要登录'
          }
        />
        <Tile
          done={botRuns}
          title="QQ 机器人"
          onClick={() => setPage('bots')}
          text={
            selected
              ? `${botName(selected)} · ${stateBadge(selected.state).label}`
              : '需要新增一个机器人'
          }
        />
        <Tile
          done={coreReady}
          title="官方基础包"
          onClick={() => setPage('apps')}
          text={coreReady ? `${coreCount} 个核心应用运行正常` : '等待安装或启用'}
        />
      </div>

      <div class="setup-grid">
        <section class="panel pack-panel">
          <header class="panel-head">
            <div>
              <h3>群运营基础包</h3>
              <p class="hint">按依赖顺序串行安装；某一项失败时仍会继续处理后续应用。</p>
            </div>
            <StatusPill
              tone={coreReady ? 'ok' : 'warn'}
              label={coreReady ? '核心包已就绪' : '待完成'}
            />
          </header>
          <div class="group-label">
            <span>核心应用</span>
            <span class="hint">默认安装</span>
          </div>
          <ul class="starter-list">
            {starterApps.filter((e) => e.group === 'core').map(entryRow)}
          </ul>
          <div class="optional-row">
            <Toggle
              label="同时安装定时公告扩展"
              checked={optional}
              disabled={busy}
              onChange={setOptional}
            />
            <span>
              <strong>同时安装定时公告扩展</strong>
              <span class="hint">包含定时任务与公告；启用后还需在应用设置中填写群 OpenID。</span>
            </span>
            {optionalReady && <StatusPill tone="ok" label="已就绪" />}
          </div>
          <ul class="starter-list">
            {starterApps.filter((e) => e.group === 'optional').map(entryRow)}
          </ul>
        </section>

        <section class="panel action-panel">
          <p class="eyebrow">目标机器人</p>
          <h3>选择装配对象</h3>
          {bots.length > 0 ? (
            <label class="field">
              <span class="field-label">机器人</span>
              <select
                class="input"
                value={botId}
                disabled={packRunning || connecting}
                onChange={(e) => chooseBot(e.currentTarget.value)}
              >
                {bots.map((b) => (
                  <option key={b.bot_id} value={b.bot_id}>
                    {[botName(b), maskId(b.bot_id), stateBadge(b.state).label].join(' · ')}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            <div class="connect-form">
              <h4>连接第一个 QQ 机器人</h4>
              <p class="hint">填写 QQ 开放平台提供的凭证，校验通过后自动创建并启动。</p>
              <label class="field">
                <span class="field-label">AppID</span>
                <input
                  class="input"
                  name="setup_app_id"
                  inputMode="numeric"
                  autocomplete="off"
                  spellcheck={false}
                  placeholder="QQ 机器人 AppID"
                  value={appId}
                  onInput={(e) => setAppId(e.currentTarget.value)}
                />
              </label>
              <label class="field">
                <span class="field-label">AppSecret</span>
                <input
                  class="input"
                  name="setup_app_secret"
                  type="password"
                  autocomplete="new-password"
                  placeholder="仅用于本机创建机器人"
                  value={appSecret}
                  onInput={(e) => setAppSecret(e.currentTarget.value)}
                />
              </label>
              <Button kind="primary" busy={connecting} disabled={connecting} onClick={connect}>
                {connecting ? '正在连接…' : '连接机器人'}
              </Button>
              <p class="hint">
                AppSecret 仅随本次创建请求交给本机框架，不会写入浏览器存储或结果记录。
              </p>
            </div>
          )}
          {connectResult && (
            <div ref={connectResultBox} class={`connect-result result-${connectResult.kind}`}>
              <strong>
                {connectResult.kind === 'ok'
                  ? '连接成功'
                  : connectResult.kind === 'error'
                    ? '连接未完成'
                    : '正在连接'}
              </strong>
              <span class="connect-detail">{connectResult.detail}</span>
              {connectResult.reason && <code class="reason">{String(connectResult.reason)}</code>}
            </div>
          )}
          {selected && !botRuns && (
            <div class="notice">
              <strong>所选机器人未运行</strong>
              <span>请先到机器人页启动，连接成功后再安装基础包。</span>
            </div>
          )}
          <dl class="summary">
            <div>
              <dt>本次处理</dt>
              <dd>{entries.length} 个应用</dd>
            </div>
            <div>
              <dt>装配目标</dt>
              <dd>{selected ? botName(selected) : '未选择'}</dd>
            </div>
            {packRunning && (
              <div>
                <dt>整体进度</dt>
                <dd>
                  {doneCount}/{entries.length}
                  <progress max={entries.length} value={doneCount} />
                </dd>
              </div>
            )}
          </dl>
          <Button
            kind="primary"
            size="large"
            busy={packRunning}
            disabled={!loggedIn || !botRuns || busy}
            onClick={runPack}
          >
            {mainLabel}
          </Button>
          {!loggedIn && (
            <p class="hint">未登录也可创建并启动机器人；从官方商店安装应用仍需登录平台账号。</p>
          )}
          {loggedIn && !selected && <p class="hint">新增并启动机器人后即可继续。</p>}
          {loggedIn && selected && !botRuns && <p class="hint">当前机器人需要先恢复到运行状态。</p>}
          <div class="shortcuts">
            <Button size="small" onClick={() => setPage('bots')}>
              机器人
            </Button>
            <Button size="small" onClick={() => setPage('apps')}>
              应用
            </Button>
            <Button size="small" onClick={() => setPage('store')}>
              商店
            </Button>
          </div>
        </section>
      </div>

      {showCheck && (
        <section class="panel live-check">
          <p class="eyebrow">
            最后一步 · <span>真实回复验收</span>
          </p>
          <h3>去群里发送「@机器人 签到帮助」并开始检测</h3>
          <p class="hint">
            先点击开始检测，再在 60 秒内向已接入机器人的群聊发送“@机器人
            签到帮助”。检测只核对事件方向、应用和发送状态，不采集或展示消息正文。
          </p>
          <ol class="steps">
            <li class="done">
              <strong>基础包就绪</strong>
              <span>{botName(selected)}</span>
            </li>
            <li class={check.state === 'idle' || check.state === 'waiting-in' ? '' : 'done'}>
              <strong>{inboundStep}</strong>
              <span>识别机器人入站事件</span>
            </li>
            <li class={check.state === 'passed' ? 'done' : ''}>
              <strong>{replyStep}</strong>
              <span>由群签到应用发出</span>
            </li>
          </ol>
          {(check.message || check.state === 'timeout') && (
            <p class="check-message">
              {check.message || '60 秒内未完成收发验证，请检查机器人和应用状态'}
            </p>
          )}
          <div class="check-actions">
            {checking ? (
              <Button onClick={() => cancelCheck('idle')}>取消检测</Button>
            ) : (
              <Button kind="primary" disabled={packRunning || connecting} onClick={startCheck}>
                {check.state === 'idle'
                  ? '开始检测'
                  : check.state === 'passed'
                    ? '重新检测'
                    : '重试检测'}
              </Button>
            )}
            {check.state === 'failed' && <Button onClick={() => setPage('logs')}>查看日志</Button>}
            <StatusPill tone={checkPill[0]} label={checkPill[1]} />
          </div>
        </section>
      )}
    </div>
  );
}

function Tile({ done, title, text, onClick }) {
  return (
    <button type="button" class={`tile ${done ? 'done' : ''}`} onClick={onClick}>
      <Icon name={done ? 'check' : 'warn'} />
      <span class="tile-title">{title}</span>
      <span class="tile-text">{text}</span>
    </button>
  );
}
