// The console's own small SVG charts: the hourly trend of the dashboard and the grouped bars of
// the statistics page, with their tooltip and legend. Colours come from the stylesheet (classes
// named after the series tone: acc, info, danger).
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { countTicks } from './chart_scale.js';
import { formatHour } from './format.js';

// The container's width, followed with a resize observer (720 until measured, at least 1).
function useWidth() {
  const box = useRef(null);
  const [width, setWidth] = useState(720);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const measure = () => {
      const w = el.clientWidth;
      if (w > 0) setWidth(Math.max(1, w));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [box, width];
}

function useHidden() {
  const [hidden, setHidden] = useState(() => new Set());
  const toggle = (key) =>
    setHidden((set) => {
      const next = new Set(set);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  return [hidden, toggle];
}

// A floating box centred 12 px above (x, y) with a bold title and one row per entry.
export function ChartTooltip({ title, rows, x, y }) {
  return (
    <div class="chart-tip" style={{ left: `${x}px`, top: `${y - 12}px` }}>
      <div class="chart-tip-title">{title}</div>
      {rows.map((r) => (
        <div class="chart-tip-row" key={r.name}>
          <span class={`chart-dot tone-${r.tone}`} />
          <span class="chart-tip-name">{r.name}</span>
          <span class="chart-tip-value">{r.value}</span>
        </div>
      ))}
    </div>
  );
}

// A centred row of chips, one per item; a hidden item's chip is faded.
export function ChartLegend({ items, hidden, onToggle }) {
  return (
    <div class="chart-legend">
      {items.map((item) => (
        <button
          type="button"
          key={item.key}
          class={`chart-chip ${hidden.has(item.key) ? 'off' : ''}`}
          data-series={item.key}
          title={`${hidden.has(item.key) ? '显示' : '隐藏'}${item.label}`}
          onClick={() => onToggle(item.key)}
        >
          <span class={`chart-dot tone-${item.tone}`} />
          {item.label}
        </button>
      ))}
    </div>
  );
}

// A horizontal grid line across the plot at each tick, with its value to the left of the plot
// (`y` maps a value to its height).
function ValueGrid({ ticks, left, plotW, y }) {
  return ticks.map((value) => (
    <g key={value}>
      <line class="chart-grid" x1={left} x2={left + plotW} y1={y(value)} y2={y(value)} />
      <text class="chart-axis" x={left - 6} y={y(value) + 4} text-anchor="end">
        {value}
      </text>
    </g>
  ));
}

const trendSeries = [
  { key: 'in', label: '入站事件', tone: 'acc', stroke: 1.8, area: 0.14, dot: 3.4 },
  { key: 'out', label: '出站回复', tone: 'info', stroke: 1.6, area: 0.1, dot: 3.2 },
];

// Hourly points {t, in, out} as lines over filled areas, with hover details.
export function TrendChart({ data, height = 200 }) {
  const [box, width] = useWidth();
  const [hidden, toggle] = useHidden();
  const [hover, setHover] = useState(null);
  const h = height - 44;
  const left = 38;
  const right = 10;
  const top = 12;
  const bottom = 24;
  const plotW = Math.max(1, width - left - right);
  const plotH = Math.max(1, h - top - bottom);
  const n = data.length;
  const visible = trendSeries.filter((s) => !hidden.has(s.key));
  const scale = countTicks(
    Math.max(0, ...data.flatMap((p) => visible.map((s) => Number(p[s.key]) || 0))),
    5,
  );
  const x = (i) => left + (i / Math.max(1, n - 1)) * plotW;
  const y = (v) => top + plotH - (v / scale.top) * plotH;
  const base = top + plotH;

  const onMove = (event) => {
    if (n === 0) return;
    const rect = event.currentTarget.getBoundingClientRect();
    const px = event.clientX - rect.left;
    const i = Math.min(n - 1, Math.max(0, Math.round(((px - left) / plotW) * Math.max(1, n - 1))));
    setHover({ i, px, py: event.clientY - rect.top });
  };

  const hovered = hover ? data[hover.i] : null;
  const hour = hovered ? new Date(hovered.t).getHours() : 0;
  return (
    <div class="chart" ref={box}>
      <svg
        class="chart-svg"
        width={width}
        height={h}
        onMouseMove={onMove}
        onMouseLeave={() => setHover(null)}
      >
        <ValueGrid ticks={scale.ticks} left={left} plotW={plotW} y={y} />
        {visible.map((s) => {
          const line = data
            .map(
              (p, i) => `${i ? 'L' : 'M'}${x(i).toFixed(1)},${y(Number(p[s.key]) || 0).toFixed(1)}`,
            )
            .join(' ');
          const area = n
            ? `${line} L${x(n - 1).toFixed(1)},${base} L${x(0).toFixed(1)},${base} Z`
            : '';
          return (
            <g key={s.key} data-series={s.key}>
              <path class={`chart-area tone-${s.tone}`} d={area} fill-opacity={s.area} />
              <path class={`chart-line tone-${s.tone}`} d={line} stroke-width={s.stroke} />
            </g>
          );
        })}
        {data.map((p, i) =>
          i % 4 === 0 || i === n - 1 ? (
            <text class="chart-axis chart-hour" key={p.t} x={x(i)} y={h - 6} text-anchor="middle">
              {`${formatHour(p.t)}时`}
            </text>
          ) : null,
        )}
        {hovered && (
          <g class="chart-hover">
            <line class="chart-mark" x1={x(hover.i)} x2={x(hover.i)} y1={top} y2={base} />
            {visible.map((s) => (
              <circle
                key={s.key}
                class={`chart-point tone-${s.tone}`}
                cx={x(hover.i)}
                cy={y(Number(hovered[s.key]) || 0)}
                r={s.dot}
              />
            ))}
          </g>
        )}
      </svg>
      {hovered && (
        <ChartTooltip
          title={`${formatHour(hovered.t)}:00 – ${(hour + 1) % 24}:00`}
          rows={visible.map((s) => ({
            name: s.label,
            tone: s.tone,
            value: Number(hovered[s.key]) || 0,
          }))}
          x={Math.min(width - 70, Math.max(70, hover.px))}
          y={Math.max(46, hover.py)}
        />
      )}
      <ChartLegend items={trendSeries} hidden={hidden} onToggle={toggle} />
    </div>
  );
}

const barSeries = [
  { key: 'inbound', label: '入站', tip: '入站事件', tone: 'acc', opacity: 0.94 },
  { key: 'outbound', label: '出站', tip: '出站回复', tone: 'info', opacity: 0.88 },
  { key: 'errors', label: '错误', tip: '错误', tone: 'danger', opacity: 0.94 },
];

// One group of bars per row {label, inbound, outbound, errors}, with hover details.
export function GroupedBarChart({ rows, height = 210 }) {
  const [box, width] = useWidth();
  const [hidden, toggle] = useHidden();
  const [hover, setHover] = useState(null);
  const h = height - 44;
  const left = 48;
  const right = 16;
  const top = 16;
  const bottom = 42;
  const plotW = Math.max(1, width - left - right);
  const plotH = Math.max(1, h - top - bottom);
  const visible = barSeries.filter((s) => !hidden.has(s.key));
  const scale = countTicks(
    Math.max(0, ...rows.flatMap((r) => visible.map((s) => Number(r[s.key]) || 0))),
    3,
  );
  const slot = plotW / Math.max(1, rows.length);
  const y = (v) => top + plotH - (v / scale.top) * plotH;
  const base = top + plotH;

  const onMove = (event) => {
    const rect = event.currentTarget.getBoundingClientRect();
    const px = event.clientX - rect.left;
    const i = Math.floor((px - left) / slot);
    if (i < 0 || i >= rows.length) setHover(null);
    else setHover({ i, px, py: event.clientY - rect.top });
  };

  const hovered = hover ? rows[hover.i] : null;
  return (
    <div class="chart" ref={box}>
      <svg
        class="chart-svg"
        width={width}
        height={h}
        onMouseMove={onMove}
        onMouseLeave={() => setHover(null)}
      >
        <ValueGrid ticks={scale.ticks} left={left} plotW={plotW} y={y} />
        {rows.map((r, i) => {
          const wide = Math.min(18, slot / 4.2);
          const bars = [
            { s: barSeries[0], w: wide },
            { s: barSeries[1], w: wide },
            ...((Number(r.errors) || 0) > 0
              ? [{ s: barSeries[2], w: Math.min(8, wide * 0.55) }]
              : []),
          ].filter((b) => !hidden.has(b.s.key));
          const total = bars.reduce((sum, b) => sum + b.w, 0) + 3 * Math.max(0, bars.length - 1);
          let bx = left + i * slot + (slot - total) / 2;
          const faded = hover && hover.i !== i;
          return (
            <g
              key={`${r.label}-${i}`}
              class={`bar-group ${faded ? 'faded' : ''}`}
              data-row={r.label}
            >
              {hover?.i === i && (
                <rect
                  class="bar-slot"
                  x={left + i * slot + 2}
                  y={top}
                  width={Math.max(0, slot - 4)}
                  height={plotH}
                  rx={6}
                />
              )}
              {bars.map((b) => {
                const v = Number(r[b.s.key]) || 0;
                const bh = Math.max(1.5, (v / scale.top) * plotH);
                const rect = (
                  <rect
                    key={b.s.key}
                    class={`bar tone-${b.s.tone}`}
                    data-series={b.s.key}
                    x={bx}
                    y={base - bh}
                    width={b.w}
                    height={bh}
                    rx={3}
                    fill-opacity={b.s.opacity}
                  />
                );
                bx += b.w + 3;
                return rect;
              })}
              <text
                class="chart-axis"
                x={left + i * slot + slot / 2}
                y={base + 16}
                text-anchor="middle"
              >
                {r.label}
              </text>
            </g>
          );
        })}
      </svg>
      {hovered && (
        <ChartTooltip
          title={hovered.label}
          rows={visible
            .filter((s) => s.key !== 'errors' || (Number(hovered.errors) || 0) > 0)
            .map((s) => ({ name: s.tip, tone: s.tone, value: Number(hovered[s.key]) || 0 }))}
          x={Math.min(width - 80, Math.max(80, hover.px))}
          y={Math.max(64, hover.py)}
        />
      )}
      <ChartLegend items={barSeries} hidden={hidden} onToggle={toggle} />
    </div>
  );
}
