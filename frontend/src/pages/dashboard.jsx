// The start page: whether the framework runs, bots and apps, the last 24 hours' traffic, the
// machine's load, the newest message-log rows and the bots with their state.
import { useEffect, useState } from 'preact/hooks';
import { botName, maskId, stateBadge } from '../bot_rules.js';
import { OutsideText } from '../outside_text.jsx';
import { TrendChart } from '../charts.jsx';
import { useConsole, usePlatform } from '../context.js';
import { formatClock } from '../format.js';
import { LoadFailed } from '../load_failed.jsx';
import { sceneLabel, typeLabel } from '../logs.js';
import { apiRequest } from '../shell.js';
import { starterApps } from '../starter.js';
import { BotAvatar, Button, EmptyState, Icon, StatusPill } from '../widgets.jsx';

const hourMs = 3_600_000;
const weekdays = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];
const grouped = (n) => Number(n || 0).toLocaleString();

// 24 points on the whole-hour grid, the last one the current hour.
export function hourlyPoints(buckets, now = Date.now()) {
  const byTs = new Map((buckets ?? []).map((b) => [Number(b.ts), b]));
  const start = Math.floor((now - 23 * hourMs) / hourMs) * hourMs;
  const points = [];
  for (let t = start; t <= now; t += hourMs) {
    const b = byTs.get(t);
    points.push({ t, in: Number(b?.events_in) || 0, out: Number(b?.replies_out) || 0 });
  }
  return points;
}

export function formatUptime(ms) {
  const m = Math.floor(ms / 60_000);
  if (m < 60) return `${m} 分钟`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h} 小时 ${m % 60} 分`;
  return `${Math.floor(h / 24)} 天 ${h % 24} 时`;
}

function usageTone(pct) {
  if (pct > 85) return 'danger';
  if (pct > 70) return 'warn';
  return 'plain';
}

function dateLine(now) {
  const d = new Date(now);
  return `${d.getMonth() + 1}月${d.getDate()}日 · ${weekdays[d.getDay()]}`;
}

function sums(dashStats) {
  const total = { in: 0, out: 0, failed: 0 };
  for (const b of dashStats?.bots ?? []) {
    total.in += Number(b.events_in) || 0;
    total.out += Number(b.replies_out) || 0;
    total.failed += Number(b.errors) || 0;
  }
  return total;
}

// Set-up is complete once a bot runs and serves the core starter apps; without a cloud platform,
// whose store the starter apps come from, once a bot runs.
function setupComplete(overview, cloudOn) {
  const running = (overview?.bots ?? []).find((b) => b.state === 'running');
  if (!running) return false;
  if (!cloudOn) return true;
  return starterApps
    .filter((e) => e.group === 'core')
    .every((e) => {
      const app = (overview.apps ?? []).find((a) => a.name === e.key || a.store_app_key === e.key);
      const serves =
        !Array.isArray(app?.bots) || app.bots.length === 0 || app.bots.includes(running.bot_id);
      return app && app.state === 'running' && serves;
    });
}

function Card({ class: extra, title, hint, children }) {
  return (
    <section class={`dash-card ${extra ?? ''}`}>
      {(title || hint) && (
        <header class="dash-card-head">
          <h3>{title}</h3>
          {hint && <span class="hint">{hint}</span>}
        </header>
      )}
      {children}
    </section>
  );
}

function Figure({ class: extra, label, value, foot, tip, icon }) {
  return (
    <section class={`dash-card dash-figure ${extra ?? ''}`} title={tip}>
      <div class="fig-label">
        {icon}
        {label}
      </div>
      <div class="fig-value">{value}</div>
      <div class="fig-foot">{foot}</div>
    </section>
  );
}

function Bar({ pct }) {
  const shown = Math.max(1.5, Math.min(100, Number(pct) || 0));
  return (
    <div class="usage-bar">
      <div class={`usage-fill usage-${usageTone(pct)}`} style={{ width: `${shown}%` }} />
    </div>
  );
}

function SystemCard({ sys }) {
  const gib = (b) => (Number(b || 0) / 1_073_741_824).toFixed(1);
  const mib = (b) => (Number(b || 0) / 1_048_576).toFixed(0);
  const total = Number(sys.mem_total) || 0;
  const memPct = total ? ((Number(sys.mem_used) || 0) / total) * 100 : 0;
  const procPct = total ? ((Number(sys.proc_mem) || 0) / total) * 100 : 0;
  const cpu = typeof sys.cpu_percent === 'number' ? sys.cpu_percent : null;
  const items = [
    [
      'CPU 占用',
      cpu === null ? '—' : `${cpu.toFixed(1)}%`,
      cpu ?? 0,
      `${sys.cpu_cores ?? 0} 核逻辑处理器`,
    ],
    [
      '内存占用',
      `${gib(sys.mem_used)} / ${gib(sys.mem_total)} GiB`,
      memPct,
      `已用 ${memPct.toFixed(0)}%`,
    ],
    ['框架进程内存', `${mib(sys.proc_mem)} MiB`, procPct, sys.os || '当前系统'],
  ];
  return (
    <Card
      class="span-4 dash-sys"
      title="系统资源"
      hint={`${sys.os || '未知系统'} · ${sys.cpu_cores ?? 0} 核`}
    >
      <div class="sys-items">
        {items.map(([label, value, pct, sub]) => (
          <div class="sys-item" key={label} title={`${label} ${value}`}>
            <div class="sys-label">{label}</div>
            <div class="sys-value">{value}</div>
            <Bar pct={pct} />
            <div class="sys-sub">{sub}</div>
          </div>
        ))}
      </div>
    </Card>
  );
}

function EventRow({ row }) {
  const inbound = row.direction === 'in';
  const error = row.status === 'error';
  let text;
  if (inbound) text = row.detail ? typeLabel(row.detail) : '事件';
  else if (row.status === 'sent') text = '回复成功';
  else if (row.status === 'pending') text = '审核中';
  else text = '发送失败';
  const tip = [
    `机器人 ${maskId(row.bot_id)}`,
    `场景 ${sceneLabel(row.scene)}`,
    `目标 ${row.target ?? ''}`,
    `状态 ${row.status ?? ''}`,
    ...(row.app ? [`应用 ${row.app}`] : []),
  ].join('\n');
  return (
    <div class="ev-row" title={tip}>
      <span class={`ev-mark ${error ? 'tone-danger' : inbound ? 'tone-acc' : 'tone-info'}`}>
        {inbound ? '收' : '发'}
      </span>
      <span class="ev-text">
        <OutsideText text={text} />
      </span>
      <span class="ev-scene">{sceneLabel(row.scene)}</span>
      <span class="ev-time">{formatClock(row.ts)}</span>
    </div>
  );
}

export function DashboardPage() {
  const { overview, dashStats, dashSeries, recentEvents, online, setPage, loadErrors, refreshAll } =
    useConsole();
  const { platform } = usePlatform();
  const [announcement, setAnnouncement] = useState(null);

  useEffect(() => {
    let left = false;
    apiRequest('GET', '/api/platform/announcement')
      .then((reply) => {
        if (!left && reply?.announcement && typeof reply.announcement === 'object')
          setAnnouncement(reply.announcement);
      })
      .catch(() => {});
    return () => {
      left = true;
    };
  }, []);

  if (online !== true) {
    return (
      <div class="page page-dashboard">
        <section class="dash-card dash-offline">
          {online === null ? (
            <EmptyState title="框架初始化中" sub="框架正在启动…" />
          ) : (
            <LoadFailed
              title="未能连接管理面"
              reason={loadErrors.overview || loadErrors.stats}
              hint="请确认框架进程已启动。若打开的地址不带访问令牌，请使用程序目录下 data/console.url 中的完整控制台地址。"
              onRetry={refreshAll}
            />
          )}
        </section>
      </div>
    );
  }

  const bots = overview?.bots ?? [];
  const apps = overview?.apps ?? [];
  const botsRunning = bots.filter((b) => b.state === 'running').length;
  const appsRunning = apps.filter((a) => a.state === 'running').length;
  const appsFailed = apps.filter((a) => a.state === 'failed').length;
  const traffic = sums(dashStats);
  const points = hourlyPoints(dashSeries);
  const hasTrend = points.some((p) => p.in > 0 || p.out > 0);
  const complete = setupComplete(overview, platform?.configured !== false);
  // Figures that could not be loaded say so instead of showing zeros.
  const dashFailure = loadErrors.dashboard;
  const dashFailed = (title) => (
    <LoadFailed title={title} reason={dashFailure} onRetry={refreshAll} />
  );
  const statsByBot = new Map((dashStats?.bots ?? []).map((b) => [b.bot_id, b]));
  const events = recentEvents ?? [];

  return (
    <div class="page page-dashboard">
      <header class="page-head">
        <div>
          <h2>运行总览</h2>
          <p class="page-sub">{`${dateLine(Date.now())} · 框架 v${overview?.framework_version ?? '—'}`}</p>
        </div>
        <div class="page-actions">
          <Button
            kind={complete ? 'ghost' : 'primary'}
            size="small"
            icon="bolt"
            onClick={() => setPage('setup')}
          >
            {complete ? '重新检测' : '继续设置'}
          </Button>
          <StatusPill
            tone={botsRunning > 0 ? 'ok' : 'idle'}
            label={botsRunning > 0 ? `${botsRunning} 个机器人服务中` : '待接入机器人'}
          />
        </div>
      </header>

      <div class="dash-grid">
        {announcement && (
          <section
            class={`dash-card span-4 dash-notice ${announcement.level === 'notice' ? 'notice-warn' : 'notice-acc'}`}
          >
            <Icon name="warn" />
            <div>
              <div class="notice-head">
                <strong>{String(announcement.title ?? '')}</strong>
                <span class="hint">{`平台公告 · ${new Date(Number(announcement.published_at || 0) * 1000).toLocaleDateString()}`}</span>
              </div>
              <p class="notice-body">{String(announcement.content ?? '')}</p>
            </div>
          </section>
        )}

        <Card
          class="span-2 rows-2 glow dash-trend"
          title="近 24 小时事件趋势"
          hint="悬浮查看每小时入站/出站"
        >
          {dashFailure ? (
            dashFailed('趋势数据加载失败')
          ) : hasTrend ? (
            <TrendChart data={points} />
          ) : (
            <EmptyState title="暂无趋势数据" sub="机器人接入平台产生收发后展示每小时趋势" />
          )}
        </Card>

        <Figure
          class="fig-bots"
          label="机器人在线"
          value={`${botsRunning}/ ${bots.length}`}
          foot={bots.length ? '会话托管中' : '未配置机器人'}
          tip={
            bots.length
              ? bots.map((b) => `${botName(b)}：${stateBadge(b.state).label}`).join('\n')
              : '未配置机器人'
          }
        />
        <Figure
          class="fig-apps"
          label="应用运行"
          value={`${appsRunning}/ ${apps.length}`}
          foot={
            appsFailed > 0 ? (
              <StatusPill tone="bad" label={`${appsFailed} 个异常`} />
            ) : apps.length ? (
              '全部正常'
            ) : (
              '无应用'
            )
          }
          tip={
            apps.length
              ? apps.map((a) => `${a.name} v${a.version}：${stateBadge(a.state).label}`).join('\n')
              : '无应用'
          }
        />
        <Figure
          class={`fig-traffic ${traffic.failed > 0 ? 'bad' : ''}`}
          label="入站 / 出站 · 近 24h"
          value={dashFailure ? '—' : `${grouped(traffic.in)}/${grouped(traffic.out)}`}
          foot={
            dashFailure ? (
              '未能读取'
            ) : traffic.failed > 0 ? (
              <StatusPill tone="bad" label={`${traffic.failed} 条发送失败`} />
            ) : (
              '无发送失败'
            )
          }
          tip={`近 24 小时：入站 ${grouped(traffic.in)} · 出站 ${grouped(traffic.out)} · 发送失败 ${grouped(traffic.failed)}（失败明细见日志中心 ERROR 筛选，全历史见统计页）`}
        />
        <Figure
          class="fig-uptime"
          label="运行时长"
          value={overview ? formatUptime(Number(overview.uptime_ms) || 0) : '—'}
          foot={
            <>
              <Icon name="bolt" size={12} /> 连续运行
            </>
          }
          tip="框架连续运行时长"
        />

        {overview?.sys && <SystemCard sys={overview.sys} />}

        <Card class="span-2 rows-2 scroll dash-events" title="最近事件" hint="消息流水实时 feed">
          {dashFailure ? (
            dashFailed('最近事件加载失败')
          ) : events.length ? (
            events.map((row, i) => <EventRow row={row} key={`${row.ts}-${i}`} />)
          ) : (
            <EmptyState title="暂无事件" sub="收到平台事件或发出回复后展示" />
          )}
        </Card>

        <Card
          class="span-2 rows-2 scroll dash-bots"
          title="机器人"
          hint={`${botsRunning}/${bots.length} 在线`}
        >
          {bots.length ? (
            bots.map((b) => {
              const s = statsByBot.get(b.bot_id);
              const badge = stateBadge(b.state);
              return (
                <div
                  class="dash-bot"
                  key={b.bot_id}
                  title={
                    s
                      ? `入站 ${s.events_in ?? 0} · 出站 ${s.replies_out ?? 0} · 错误 ${s.errors ?? 0}`
                      : '暂无消息流水'
                  }
                >
                  <BotAvatar bot={b} size={34} />
                  <span class="dash-bot-name">
                    <strong>
                      <OutsideText text={botName(b)} />
                    </strong>
                    <span class="hint">{`${maskId(b.bot_id)}${b.sandbox ? ' · 沙箱' : ''}`}</span>
                  </span>
                  <StatusPill tone={badge.tone} label={badge.label} />
                </div>
              );
            })
          ) : (
            <EmptyState title="未配置机器人" sub="在机器人页新增实例后自动托管" />
          )}
        </Card>
      </div>
    </div>
  );
}
