// Message-log counts of a chosen time window: totals with reply and error rates, bars and a table
// per bot, and the apps ranked by replies.
import { useEffect, useState } from 'preact/hooks';
import { maskId } from '../bot_rules.js';
import { GroupedBarChart } from '../charts.jsx';
import { SegmentedChoice } from '../choice.jsx';
import { useConsole } from '../context.js';
import { LoadFailed } from '../load_failed.jsx';
import { Button, EmptyState, StatusPill } from '../widgets.jsx';

export const statsWindows = [
  { value: '1h', label: '近 1 小时', lengthMs: 3_600_000 },
  { value: '24h', label: '近 24 小时', lengthMs: 86_400_000 },
  { value: '7d', label: '近 7 天', lengthMs: 604_800_000 },
  { value: 'all', label: '全部', lengthMs: null },
];

const grouped = (n) => Number(n || 0).toLocaleString();
const num = (n) => Number(n) || 0;

export function rate(part, whole, decimals) {
  return whole > 0 ? `${((part / whole) * 100).toFixed(decimals)}%` : '—';
}

export function StatsPage() {
  const { stats, refreshStats, statsWindow, loadErrors } = useConsole();
  const [choice, setChoice] = useState('all');

  // The chosen window, ending now (none for 全部).
  const load = () => {
    const win = statsWindow.current;
    if (!win) return refreshStats();
    const now = Date.now();
    return refreshStats(now - win.lengthMs, now);
  };

  // Each choice is a window of its own: the frame keeps only the replies asked for it.
  useEffect(() => {
    const { lengthMs } = statsWindows.find((w) => w.value === choice);
    statsWindow.current = lengthMs === null ? null : { lengthMs };
    load();
  }, [choice]);
  // Away from this page the frame's refresh asks for no window.
  useEffect(
    () => () => {
      statsWindow.current = null;
    },
    [],
  );

  const bots = Array.isArray(stats?.bots) ? stats.bots : [];
  const apps = Array.isArray(stats?.apps) ? stats.apps : [];

  return (
    <div class="page page-stats">
      <header class="page-head">
        <div>
          <h2>消息统计</h2>
          <p class="page-sub">入站事件 · 出站回复 · 错误 · 应用排行</p>
        </div>
        <div class="page-actions">
          <SegmentedChoice
            options={statsWindows}
            value={choice}
            onChange={setChoice}
            label="时间窗"
          />
          <Button icon="refresh" onClick={load}>
            刷新
          </Button>
        </div>
      </header>

      {/* Counts that could not be read are not shown as zeros. */}
      {loadErrors.stats && !stats ? (
        <section class="dash-card stat-failed">
          <LoadFailed title="统计数据加载失败" reason={loadErrors.stats} onRetry={load} />
        </section>
      ) : (
        <StatsBody bots={bots} apps={apps} />
      )}
    </div>
  );
}

function StatsBody({ bots, apps }) {
  const inbound = bots.reduce((s, b) => s + num(b.events_in), 0);
  const outbound = bots.reduce((s, b) => s + num(b.replies_out), 0);
  const errors = bots.reduce((s, b) => s + num(b.errors), 0);
  const ranked = apps
    .map((a, i) => ({ a, i }))
    .sort((x, y) => num(y.a.replies_out) - num(x.a.replies_out) || x.i - y.i)
    .map((x) => x.a);
  const topReplies = Math.max(1, ...ranked.map((a) => num(a.replies_out)));
  return (
    <>
      <div class="stat-band">
        <div class="stat-fig fig-in">
          <div class="stat-num grad">{grouped(inbound)}</div>
          <div class="stat-label">入站事件</div>
          <div class="stat-sub">当前时间窗累计</div>
        </div>
        <div class="stat-fig fig-out">
          <div class="stat-num ok">{grouped(outbound)}</div>
          <div class="stat-label">出站回复</div>
          <div class="stat-sub">{`回复率 ${rate(outbound, inbound, 1)}`}</div>
        </div>
        <div class="stat-fig fig-err">
          <div class={`stat-num ${errors > 0 ? 'danger' : ''}`}>{grouped(errors)}</div>
          <div class="stat-label">错误</div>
          <div class="stat-sub">
            {errors > 0 ? <StatusPill tone="bad" label="日志中心按 ERROR 定位" /> : '运行健康'}
          </div>
        </div>
        <div class="stat-fig fig-rate">
          <div class={`stat-num ${errors > 0 ? 'danger' : 'grad'}`}>{rate(errors, inbound, 2)}</div>
          <div class="stat-label">错误率</div>
          <div class="stat-sub">错误 / 入站事件</div>
        </div>
      </div>

      <div class="stat-grid">
        <section class={`dash-card span-4 stat-bars ${bots.length ? 'has-data' : ''}`}>
          <header class="dash-card-head">
            <h3>按机器人汇总</h3>
            {errors > 0 && <StatusPill tone="bad" label={`${errors} 条错误`} />}
          </header>
          {bots.length ? (
            <GroupedBarChart
              height={320}
              rows={bots.map((b) => ({
                label: maskId(b.bot_id),
                inbound: num(b.events_in),
                outbound: num(b.replies_out),
                errors: num(b.errors),
              }))}
            />
          ) : (
            <EmptyState title="暂无数据" sub="有真实消息收发后展示" />
          )}
        </section>

        <section class={`dash-card span-2 scroll stat-bots ${bots.length ? 'has-data' : ''}`}>
          <header class="dash-card-head">
            <h3>机器人明细</h3>
            <span class="hint">{`${bots.length} 个实例`}</span>
          </header>
          {bots.length ? (
            <div class="stat-table">
              <div class="stat-row stat-row-head">
                <span>机器人</span>
                <span>入站</span>
                <span>出站</span>
                <span>错误</span>
                <span>错误率</span>
              </div>
              {bots.map((b) => (
                <div
                  class={`stat-row ${num(b.errors) > 0 ? 'has-errors' : ''}`}
                  key={b.bot_id}
                  data-bot={b.bot_id}
                >
                  <span class="mono ellipsis" title={b.bot_id}>
                    {b.bot_id}
                  </span>
                  <span>{grouped(b.events_in)}</span>
                  <span>{grouped(b.replies_out)}</span>
                  <span class="err-col">{grouped(b.errors)}</span>
                  <span class="err-col">{rate(num(b.errors), num(b.events_in), 2)}</span>
                </div>
              ))}
            </div>
          ) : (
            <EmptyState title="暂无数据" />
          )}
        </section>

        <section class={`dash-card span-2 scroll stat-apps ${apps.length ? 'has-data' : ''}`}>
          <header class="dash-card-head">
            <h3>应用回复排行</h3>
          </header>
          {ranked.length ? (
            ranked.map((a, i) => (
              <div class="rank-row" key={a.app} data-app={a.app}>
                <span class="rank-no">{i + 1}</span>
                <span class="rank-name">{String(a.app ?? '')}</span>
                <span class="rank-bar">
                  <span
                    class="rank-fill"
                    style={{ width: `${(num(a.replies_out) / topReplies) * 100}%` }}
                  />
                </span>
                <span class="rank-value">{grouped(a.replies_out)}</span>
                {num(a.errors) > 0 && <span class="rank-err">{`err ${num(a.errors)}`}</span>}
              </div>
            ))
          ) : (
            <EmptyState title="暂无数据" />
          )}
        </section>
      </div>
    </>
  );
}
