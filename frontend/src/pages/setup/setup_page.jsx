// The setup page: connect a first bot, install and assign the starter apps, then check that a
// real group message got a real reply. Without a cloud platform the starter apps (which come from
// its store) are out of reach: set-up is complete once the bot runs, and the page names the
// folders apps come from instead. Each part has a file of its own beside this one.
import { useEffect, useRef, useState } from 'preact/hooks';
import { botName, stateBadge } from '../../bot_rules.js';
import { useConsole, usePlatform } from '../../context.js';
import { LoadFailed } from '../../load_failed.jsx';
import { setReady, starterApps } from '../../starter.js';
import { Button, Icon } from '../../widgets.jsx';
import { ConnectPanel, useConnect } from './connect.jsx';
import { LiveCheck, useLiveCheck } from './live_check.jsx';
import { ActionPanel, LocalAppsPanel, PackPanel, useStarterPack } from './starter_pack.jsx';

export function SetupPage() {
  const { overview, refreshOverview, refreshAll, setPage, toast, loadErrors } = useConsole();
  const { platform } = usePlatform();
  const bots = overview?.bots ?? [];
  const apps = overview?.apps ?? [];
  // Until the platform status has answered, the page assumes a cloud platform, as the others do.
  const cloudOn = platform?.configured !== false;
  const loggedIn = cloudOn && Boolean(platform?.logged_in);

  const [selectedId, setSelectedId] = useState(null);
  const [optional, setOptional] = useState(false);
  const [rechecking, setRechecking] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  const pack = useStarterPack({ apps, refreshOverview, toast });
  const liveCheck = useLiveCheck(apps);
  const connection = useConnect({
    refreshOverview,
    toast,
    onRunning: setSelectedId,
    doneText: cloudOn ? '机器人已连接，可以继续启用基础包' : '机器人已连接，快速开始已完成',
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
  // With a cloud platform two steps (the bot, the core set); without one, the bot alone.
  const goal = cloudOn ? 2 : 1;
  const score = (botRuns ? 1 : 0) + (cloudOn && coreReady ? 1 : 0);
  const coreCount = starterApps.filter((e) => e.group === 'core').length;
  const entries = starterApps.filter((e) => optional || e.group === 'core');
  const { connecting } = connection;
  const busy = pack.running || connecting || liveCheck.checking;

  const chooseBot = (id) => {
    if (id === selectedId) return;
    liveCheck.cancel(liveCheck.checking ? 'idle' : null);
    pack.setResults({});
    setSelectedId(id);
  };

  const recheck = async () => {
    setRechecking(true);
    pack.setResults({});
    await refreshAll();
    if (!alive.current) return;
    setRechecking(false);
    toast('ok', '状态已重新检测');
  };

  let doneText = '项准备完成';
  if (score === goal) doneText = cloudOn ? '基础闭环已就绪' : '机器人已连接，快速开始已完成';

  return (
    <div class="page page-setup">
      <header class="page-head">
        <div>
          <h2>快速开始</h2>
          <p class="page-sub">用 10 分钟完成首个可验证的群运营闭环</p>
        </div>
        <div class="page-actions">
          <Button disabled={busy || rechecking} onClick={recheck}>
            {rechecking ? '检测中…' : '重新检测'}
          </Button>
          <Button kind="ghost" onClick={() => setPage('dashboard')}>
            返回总览
          </Button>
        </div>
      </header>

      {/* Without a readable overview nothing below would be true: no bot, no app. */}
      {!overview && loadErrors.overview ? (
        <LoadFailed title="状态读取失败" reason={loadErrors.overview} onRetry={refreshAll} />
      ) : (
        <>
          {(bots.length === 0 || connection.result) && (
            <ConnectPanel connection={connection} showForm={bots.length === 0} />
          )}

          <section class="hero">
            <p class="eyebrow">VELKORBOT STARTER</p>
            <h3>先让机器人在群里跑起来</h3>
            <p>
              {cloudOn
                ? '连接一个 QQ 机器人，安装官方基础包，然后到群里发送“@机器人 签到帮助”验证。'
                : '连接一个 QQ 机器人，它运行起来即完成快速开始；应用从本机目录添加（见下方“添加应用”）。'}
              机器人凭证只会交给本机框架完成创建。
            </p>
            <div class="score">
              <span class="score-value">
                {score}/{goal}
              </span>
              <span>{doneText}</span>
              <progress max={goal} value={score} />
            </div>
          </section>

          <div class={`tiles ${cloudOn ? '' : 'tiles-two'}`}>
            {cloudOn && (
              <Tile
                mark={loggedIn ? 'done' : 'todo'}
                title="平台账号（可选）"
                onClick={() => setPage('platform')}
                text={
                  loggedIn
                    ? `已登录${platform?.username ? ` · ${platform.username}` : ''}`
                    : '本机建号不需要；商店与托管需要登录'
                }
              />
            )}
            <Tile
              mark={botRuns ? 'done' : 'todo'}
              title="QQ 机器人"
              onClick={() => setPage('bots')}
              text={
                selected
                  ? `${botName(selected)} · ${stateBadge(selected.state).label}`
                  : '需要新增一个机器人'
              }
            />
            {cloudOn ? (
              <Tile
                mark={coreReady ? 'done' : 'todo'}
                title="官方基础包"
                onClick={() => setPage('apps')}
                text={coreReady ? `${coreCount} 个核心应用运行正常` : '等待安装或启用'}
              />
            ) : (
              <Tile
                mark={apps.length > 0 ? 'done' : 'info'}
                title="应用（可选）"
                onClick={() => setPage('apps')}
                text={
                  apps.length > 0 ? `已加载 ${apps.length} 个应用` : '从本机目录添加，见下方说明'
                }
              />
            )}
          </div>

          <div class="setup-grid">
            {cloudOn ? (
              <PackPanel
                pack={pack}
                apps={apps}
                botId={botId}
                coreReady={coreReady}
                optionalReady={optionalReady}
                optional={optional}
                setOptional={setOptional}
                busy={busy}
              />
            ) : (
              <LocalAppsPanel overview={overview} />
            )}
            <ActionPanel
              state={{
                bots,
                selected,
                botRuns,
                botId,
                busy,
                packBusy: pack.running || connecting,
                cloudOn,
                loggedIn,
                entries,
                coreReady,
                optionalReady,
                optional,
              }}
              pack={pack}
              chooseBot={chooseBot}
              runPack={() => pack.run(selected, entries)}
              setPage={setPage}
            />
          </div>

          {botRuns && coreReady && (
            <LiveCheck
              liveCheck={liveCheck}
              bot={selected}
              blocked={pack.running || connecting}
              setPage={setPage}
            />
          )}
        </>
      )}
    </div>
  );
}

const tileIcons = { done: 'check', todo: 'warn', info: 'about' };

// A check tile: `mark` done (a check mark), todo (a warning mark) or info (nothing to do).
function Tile({ mark, title, text, onClick }) {
  return (
    <button
      type="button"
      class={`tile tile-${mark} ${mark === 'done' ? 'done' : ''}`}
      onClick={onClick}
    >
      <Icon name={tileIcons[mark]} />
      <span class="tile-title">{title}</span>
      <span class="tile-text">{text}</span>
    </button>
  );
}
