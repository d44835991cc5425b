// The setup page's starter apps: installing them from the store and assigning them to the selected
// bot one after another, the panel that lists them, the panel that runs them, and without a cloud
// platform (whose store they come from) the ways to add apps from this machine's folders.
import { useEffect, useRef, useState } from 'preact/hooks';
import { botName, maskId, stateBadge } from '../../bot_rules.js';
import { apiRequest } from '../../shell.js';
import { compareVersions, entryStatus, findApp, starterApps } from '../../starter.js';
import { Button, Icon, StatusPill, Toggle } from '../../widgets.jsx';

// The run's state: whether it runs, the entry in progress, each entry's result {kind, detail},
// and `run(bot, entries)`.
export function useStarterPack({ apps, refreshOverview, toast }) {
  const [running, setRunning] = useState(false);
  const [currentKey, setCurrentKey] = useState(null);
  const [results, setResults] = useState({});
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  const setResult = (key, kind, detail) => setResults((r) => ({ ...r, [key]: { kind, detail } }));

  const run = async (bot, entries) => {
    if (!bot) return;
    const name = botName(bot);
    setRunning(true);
    setResults({});
    let successes = 0;
    let failures = 0;
    for (const entry of entries) {
      if (!alive.current) return;
      setCurrentKey(entry.key);
      setResult(entry.key, 'working', '正在处理…');
      const fail = (detail) => {
        failures += 1;
        setResult(entry.key, 'error', detail);
      };
      try {
        const app = findApp(apps, entry);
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
    await refreshOverview().catch(() => {});
    if (!alive.current) return;
    setRunning(false);
    if (failures === 0) toast('ok', `${successes} 个应用已完成检查与装配`);
    else toast('err', `${successes} 个应用成功，${failures} 个需要处理`);
  };

  return { running, currentKey, results, setResults, run };
}

function EntryRow({ entry, result, current, picked, status }) {
  const shown = result
    ? {
        error: { tone: 'bad', label: '失败' },
        working: { tone: 'acc', label: '处理中' },
        ok: { tone: 'ok', label: '已完成' },
      }[result.kind]
    : status;
  return (
    <li
      class={`starter-entry ${current ? 'current' : ''} ${picked ? 'picked' : ''}`}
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
      <StatusPill tone={shown.tone} label={shown.label} />
    </li>
  );
}

// The starter entries with their state for the bot `botId`; the optional set's switch.
export function PackPanel({
  pack,
  apps,
  botId,
  coreReady,
  optionalReady,
  optional,
  setOptional,
  busy,
}) {
  const row = (entry) => (
    <EntryRow
      key={entry.key}
      entry={entry}
      result={pack.results[entry.key]}
      current={pack.currentKey === entry.key}
      picked={entry.group === 'optional' && optional}
      status={entryStatus(apps, entry, botId, stateBadge)}
    />
  );
  return (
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
      <ul class="starter-list">{starterApps.filter((e) => e.group === 'core').map(row)}</ul>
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
      <ul class="starter-list">{starterApps.filter((e) => e.group === 'optional').map(row)}</ul>
    </section>
  );
}

// In place of the starter set without a cloud platform: the two folders apps come from on this
// machine, with their real paths (`overview`'s `dev_dir` and `apps_dir`).
export function LocalAppsPanel({ overview }) {
  const devDir = overview?.dev_dir || 'dev';
  const appsDir = overview?.apps_dir || 'apps';
  return (
    <section class="panel pack-panel local-apps">
      <header class="panel-head">
        <div>
          <h3>添加应用</h3>
          <p class="hint">
            未配置云平台：官方基础包来自云平台的应用商店，本机不能一键启用。不用云平台，也可以这样添加应用：
          </p>
        </div>
        <StatusPill tone="idle" label="未配置云平台" />
      </header>
      <ol class="local-ways">
        <li data-way="dev">
          <strong>开发中应用</strong>
          <span>
            开启开发者模式（设置 → 开发者 → 开发者模式），把应用文件夹（含 manifest.json 与{' '}
            <span class="file-name">app.&lt;名称&gt;.velkor.so</span>）放进程序旁的 dev 目录：
          </span>
          <code class="local-path">{devDir}</code>
        </li>
        <li data-way="vkp">
          <strong>已签名的分发包</strong>
          <span>
            把 .vkp 文件放进程序旁的 apps 目录，并把其签名者的公钥加入程序旁的
            trust/keys.json（签名者不受信任的分发包会被拒绝加载）：
          </span>
          <code class="local-path">{appsDir}</code>
        </li>
      </ol>
      <p class="hint">放好后重启程序即可加载，应用页会列出它们。</p>
    </section>
  );
}

// The target bot and, with a cloud platform, the button that runs the starter set. `state`:
// {bots, selected, botRuns, botId, busy, packBusy, cloudOn, loggedIn, entries, coreReady,
// optionalReady, optional}.
export function ActionPanel({ state, pack, chooseBot, runPack, setPage }) {
  const { bots, selected, botRuns, botId, busy, packBusy, cloudOn, loggedIn, entries } = state;
  const doneCount = entries.filter(
    (e) => pack.results[e.key] && pack.results[e.key].kind !== 'working',
  ).length;
  const mainLabel = pack.running
    ? `正在处理 ${starterApps.find((e) => e.key === pack.currentKey)?.name ?? '应用'}…`
    : state.coreReady && (!state.optional || state.optionalReady)
      ? '重新检查并装配'
      : '一键启用基础包';
  return (
    <section class="panel action-panel">
      <p class="eyebrow">目标机器人</p>
      <h3>{cloudOn ? '选择装配对象' : '当前机器人'}</h3>
      {bots.length > 0 ? (
        <label class="field">
          <span class="field-label">机器人</span>
          <select
            class="input"
            value={botId}
            disabled={packBusy}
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
        <p class="hint">尚未连接机器人：请先在上方填写凭证并连接。</p>
      )}
      {selected && !botRuns && (
        <div class="notice">
          <strong>所选机器人未运行</strong>
          <span>
            {cloudOn
              ? '请先到机器人页启动，连接成功后再安装基础包。'
              : '请先到机器人页启动，机器人运行后快速开始即完成。'}
          </span>
        </div>
      )}
      {cloudOn && (
        <>
          <dl class="summary">
            <div>
              <dt>本次处理</dt>
              <dd>{entries.length} 个应用</dd>
            </div>
            <div>
              <dt>装配目标</dt>
              <dd>{selected ? botName(selected) : '未选择'}</dd>
            </div>
            {pack.running && (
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
            busy={pack.running}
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
        </>
      )}
      <div class="shortcuts">
        <Button size="small" onClick={() => setPage('bots')}>
          机器人
        </Button>
        <Button size="small" onClick={() => setPage('apps')}>
          应用
        </Button>
        {cloudOn && (
          <Button size="small" onClick={() => setPage('store')}>
            商店
          </Button>
        )}
      </div>
    </section>
  );
}
