// The live log: the framework's and the apps' log records as a filterable table, event lines as
// event rows, pause, search, export and a detail dialog. Every outside text is element text.
import { Component } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { SegmentedChoice } from '../choice.jsx';
import { useConsole } from '../context.js';
import { formatClockMs } from '../format.js';
import {
  botLabel,
  clampWidth,
  colsKey,
  columns,
  eventTypeLabels,
  exportFileName,
  exportLine,
  fitColumns,
  loadShownColumns,
  loadWidths,
  logSequence,
  maskPeer,
  maxRows,
  missingRow,
  queueRow,
  rowFromText,
  rowMatches,
  sceneLabel,
  storeValue,
  typeLabel,
  widthsKey,
} from '../logs.js';
import { OutsideText, escapeControls } from '../outside_text.jsx';
import { LoadFailed } from '../load_failed.jsx';
import { LogDetail } from './log_detail.jsx';
import { logRecordsAfter, subscribeLogs } from '../shell.js';
import { Button, EmptyState, StatusPill } from '../widgets.jsx';

const flushMs = 150;
const rowHeight = 30;
// Twelve characters of the monospaced font ("hh:mm:ss.mmm") and the cell's padding.
const timeColumn = 'calc(12ch + 20px)';
const overscan = 4;
const bottomSlack = 40;

const levelOptions = [
  { value: 'all', label: '全部' },
  { value: 'info', label: 'INFO' },
  { value: 'warn', label: 'WARN' },
  { value: 'error', label: 'ERROR' },
  { value: 'debug', label: 'DEBUG' },
];
const styledLevels = new Set(['info', 'warn', 'error', 'debug']);
const filterScenes = ['c2c', 'group', 'channel', 'direct'];

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const Dim = ({ children = '—' }) => <span class="dim">{children}</span>;

function cell(row, key, labels) {
  if (key === 'level') {
    const style = styledLevels.has(row.level) ? row.level : 'info';
    return <span class={`lv lv-${style}`}>{row.level.toUpperCase()}</span>;
  }
  if (key === 'module') return <OutsideText text={row.module} title={escapeControls(row.module)} />;
  if (!row.isEvent) return key === 'type' ? <span class="lv lv-plain">日志</span> : <Dim />;
  if (key === 'type') {
    return row.eventType ? (
      <span class="ev-type" title={escapeControls(row.eventType)}>
        <OutsideText text={typeLabel(row.eventType)} />
      </span>
    ) : (
      <Dim />
    );
  }
  if (key === 'bot')
    return row.bot ? (
      <OutsideText text={labels(row.bot)} title={escapeControls(row.bot)} />
    ) : (
      <Dim />
    );
  if (key === 'scene') return row.scene ? <OutsideText text={sceneLabel(row.scene)} /> : <Dim />;
  if (key === 'sender') {
    if (!row.senderName && !row.sender) return <Dim />;
    return (
      <OutsideText
        text={row.senderName || maskPeer(row.sender)}
        title={escapeControls(row.sender)}
      />
    );
  }
  if (key === 'target')
    return row.target ? (
      <OutsideText text={maskPeer(row.target)} title={escapeControls(row.target)} />
    ) : (
      <Dim />
    );
  return null;
}

// One table row; redrawn only when its row, the shown columns or the bot labels change.
class LogRowView extends Component {
  shouldComponentUpdate(next) {
    return (
      next.row !== this.props.row ||
      next.shown !== this.props.shown ||
      next.labels !== this.props.labels ||
      next.top !== this.props.top
    );
  }

  render({ row, shown, labels, onOpen, top }) {
    return (
      <div
        class={['log-row', row.isEvent && 'log-event', row.isGap && 'log-gap']
          .filter(Boolean)
          .join(' ')}
        data-row-id={row.id}
        title={row.isEvent ? '双击浏览原始数据' : '双击查看详情'}
        style={{ top: `${top}px` }}
        onDblClick={() => onOpen(row)}
      >
        <span class="log-cell">{formatClockMs(row.ts)}</span>
        {shown.map((key) => (
          <span class={`log-cell col-${key}`} key={key}>
            {cell(row, key, labels)}
          </span>
        ))}
        {row.isEvent ? (
          <span class="log-cell log-msg" title={escapeControls(row.summary)}>
            {row.summary ? <OutsideText text={row.summary} /> : <Dim>（无内容）</Dim>}
          </span>
        ) : (
          <span class="log-cell log-msg" title={escapeControls(row.msg)}>
            <OutsideText text={row.msg} />
          </span>
        )}
      </div>
    );
  }
}

// The connection badge of each state of the stream.
const linkPills = {
  none: { tone: 'idle', label: '未连接' },
  open: { tone: 'ok', label: '流式连接中' },
  lost: { tone: 'bad', label: '连接已中断' },
};

export function LogsPage() {
  const { overview, toast } = useConsole();
  const [rows, setRows] = useState([]);
  const [paused, setPaused] = useState(false);
  // The stream: 'none' (not established), 'open', or 'lost' (broken while the browser tries again).
  const [link, setLink] = useState('none');
  // Why the stream could not start ('' while it runs or is starting); each retry starts it anew.
  const [streamError, setStreamError] = useState('');
  const [attempt, setAttempt] = useState(0);
  const [level, setLevel] = useState('all');
  const [type, setType] = useState('ALL');
  const [scene, setScene] = useState('ALL');
  const [search, setSearch] = useState('');
  const [shown, setShown] = useState(() => loadShownColumns(storage()));
  const [widths, setWidths] = useState(() => loadWidths(storage()));
  const [panelOpen, setPanelOpen] = useState(false);
  const [detail, setDetail] = useState(null);
  const [view, setView] = useState({ top: 0, height: 600, width: 0, time: 0 });

  const pending = useRef([]);
  const pausedRef = useRef(false);
  const nextId = useRef(1);
  const atBottom = useRef(true);
  const scroller = useRef(null);
  const timeHead = useRef(null);
  const panel = useRef(null);

  // The subscription and the flush timer live as long as the page. A record the program
  // numbered is shown once, in the program's order (a tab gets the recent records as its own
  // answer, and the same ones may come as events); after a gap in the numbers the tab asks for
  // what it missed, and a row says how many records it could not get. Records that arrive while
  // the page is paused are never shown, but still counted.
  useEffect(() => {
    let open = true;
    const show = (row) => {
      if (!open || pausedRef.current) return;
      row.id = nextId.current;
      nextId.current += 1;
      queueRow(pending.current, row);
    };
    const parse = (text) =>
      rowFromText(typeof text === 'string' ? text : JSON.stringify(text), 0, Date.now());
    const sequence = logSequence({
      fetchAfter: logRecordsAfter,
      parse,
      deliver: show,
      missed: (count) => show(missingRow(count, Date.now())),
    });
    const stop = subscribeLogs(
      (text) => {
        if (!open) return;
        const row = parse(text);
        if (row) sequence.take(row);
      },
      (text) => {
        if (!open) return;
        setLink('none');
        setStreamError(String(text || '日志流已断开'));
      },
      () => {
        if (!open) return;
        setLink('open');
        setStreamError('');
        sequence.resume();
      },
      () => {
        if (!open) return;
        sequence.lost();
        setLink('lost');
      },
    );
    const timer = setInterval(() => {
      if (pausedRef.current || pending.current.length === 0) return;
      const batch = pending.current.splice(0);
      setRows((list) => {
        const joined =
          list.length + batch.length > maxRows
            ? [...list, ...batch].slice(-maxRows)
            : [...list, ...batch];
        return joined;
      });
    }, flushMs);
    return () => {
      open = false;
      stop();
      clearInterval(timer);
    };
  }, [attempt]);

  useEffect(() => storeValue(storage(), colsKey, shown), [shown]);
  useEffect(() => storeValue(storage(), widthsKey, widths), [widths]);

  // The column panel closes on a press anywhere outside it.
  useEffect(() => {
    if (!panelOpen) return undefined;
    const onDown = (event) => {
      if (!panel.current?.contains(event.target)) setPanelOpen(false);
    };
    window.addEventListener('pointerdown', onDown, true);
    return () => window.removeEventListener('pointerdown', onDown, true);
  }, [panelOpen]);

  const bots = overview?.bots;
  const labelCache = useMemo(() => {
    const cache = new Map();
    return (botId) => {
      if (!cache.has(botId)) cache.set(botId, botLabel(bots, botId));
      return cache.get(botId);
    };
  }, [JSON.stringify((bots ?? []).map((b) => [b.bot_id, b.nickname]))]);

  const filters = { level, type, scene, search };
  const matching = useMemo(
    () => rows.filter((r) => rowMatches(r, filters)),
    [rows, level, type, scene, search],
  );

  const scrollToEnd = () => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  };

  useLayoutEffect(() => {
    if (atBottom.current && !paused) scrollToEnd();
  }, [matching, paused]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return undefined;
    const measure = () =>
      setView({
        top: el.scrollTop,
        height: el.clientHeight,
        width: el.clientWidth,
        time: timeHead.current?.offsetWidth ?? 0,
      });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [matching.length === 0]);

  const onScroll = (event) => {
    const el = event.currentTarget;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < bottomSlack;
    setView((v) => ({ ...v, top: el.scrollTop, height: el.clientHeight }));
  };

  const togglePause = () => {
    pausedRef.current = !pausedRef.current;
    setPaused(pausedRef.current);
  };

  const exportRows = () => {
    const text = matching.map(exportLine).join('\n');
    const blob = new Blob([text], { type: 'text/plain;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = exportFileName(Date.now());
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
    toast('ok', `已导出 ${matching.length} 条日志`);
  };

  const startDrag = (key, event) => {
    event.preventDefault();
    event.stopPropagation();
    const startX = event.clientX;
    const startWidth = widths[key];
    const onMove = (e) =>
      setWidths((w) => ({ ...w, [key]: clampWidth(startWidth + e.clientX - startX) }));
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
  };

  const openDetail = useCallback((row) => setDetail(row), []);
  // The content column takes what is left, at least 160 px. A narrow table leaves out the chosen
  // columns that are empty on every row, then narrows the others, so that the content stays in
  // view; a table still narrower than its columns scrolls them sideways itself, header and rows
  // together, so the page never does.
  const fitted = useMemo(
    () => fitColumns(shown, widths, matching, view.width, view.time),
    [shown, widths, matching, view.width, view.time],
  );
  // The same array while the same columns are shown, so that the rows are not drawn again.
  const colsText = fitted.keys.join(' ');
  const cols = useMemo(() => fitted.keys, [colsText]);
  const fixed = cols.reduce((sum, k) => sum + fitted.widths[k], 0);
  const grid = `${timeColumn} ${cols.map((k) => `${fitted.widths[k]}px`).join(' ')} minmax(160px, 1fr)`;
  const minWidth = `calc(${timeColumn} + ${fixed + 160}px)`;

  const first = Math.max(0, Math.floor(view.top / rowHeight) - overscan);
  const last = Math.min(
    matching.length,
    Math.ceil((view.top + view.height) / rowHeight) + overscan,
  );

  return (
    <div class="page page-logs">
      <header class="page-head">
        <div>
          <h2>日志中心</h2>
          <p class="page-sub">框架与应用日志实时流（含结构化事件明细）</p>
        </div>
        <div class="page-actions">
          <span class="log-conn">
            <StatusPill {...linkPills[link]} />
          </span>
          <Button onClick={togglePause}>{paused ? '继续' : '暂停'}</Button>
          <Button onClick={exportRows}>导出</Button>
          <Button onClick={() => setRows([])}>清空</Button>
        </div>
      </header>

      <div class="log-tools">
        <SegmentedChoice options={levelOptions} value={level} onChange={setLevel} label="级别" />
        <select
          class="input log-type"
          aria-label="事件类型"
          value={type}
          onChange={(e) => setType(e.currentTarget.value)}
        >
          <option value="ALL">事件: 全部</option>
          <option value="__EV__">事件: 仅事件</option>
          {eventTypeLabels.map(([t, label]) => (
            <option value={t} key={t}>
              {label}
            </option>
          ))}
        </select>
        <select
          class="input log-scene"
          aria-label="场景"
          value={scene}
          onChange={(e) => setScene(e.currentTarget.value)}
        >
          <option value="ALL">场景: 全部</option>
          {filterScenes.map((s) => (
            <option value={s} key={s}>
              {sceneLabel(s)}
            </option>
          ))}
        </select>
        <input
          class="input log-search"
          type="search"
          placeholder="搜索内容 / 发送人 / 来源…"
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
        />
        <span class="log-count">{`${matching.length} / ${rows.length}`}</span>
        <Button
          title="滚到底部"
          onClick={() => {
            atBottom.current = true;
            scrollToEnd();
          }}
        >
          吸底
        </Button>
        <span class="col-picker" ref={panel}>
          <Button onClick={() => setPanelOpen((o) => !o)}>列</Button>
          {panelOpen && (
            <div class="col-panel">
              {columns.map((c) => (
                <label class="check" key={c.key}>
                  <input
                    type="checkbox"
                    name={c.key}
                    checked={shown.includes(c.key)}
                    onChange={(e) => {
                      const on = e.currentTarget.checked;
                      setShown((list) =>
                        columns
                          .map((x) => x.key)
                          .filter((k) => (k === c.key ? on : list.includes(k))),
                      );
                    }}
                  />
                  {c.header}
                </label>
              ))}
            </div>
          )}
        </span>
      </div>

      <div class="log-table">
        <div
          class={`log-scroll ${matching.length === 0 ? 'log-scroll-empty' : ''}`}
          ref={scroller}
          onScroll={onScroll}
          style={{ '--log-grid': grid, '--log-min': minWidth }}
        >
          <div class="log-head">
            <span class="log-cell" ref={timeHead}>
              时间
            </span>
            {cols.map((key) => (
              <span class={`log-cell col-${key}`} key={key} data-col={key}>
                {columns.find((c) => c.key === key).header}
                <span
                  class="col-handle"
                  title="拖拽调整列宽"
                  onPointerDown={(e) => startDrag(key, e)}
                />
              </span>
            ))}
            <span class="log-cell">内容</span>
          </div>
          {matching.length > 0 && (
            <div class="log-canvas" style={{ height: `${matching.length * rowHeight}px` }}>
              {matching.slice(first, last).map((row, i) => (
                <LogRowView
                  key={row.id}
                  row={row}
                  top={(first + i) * rowHeight}
                  shown={cols}
                  labels={labelCache}
                  onOpen={openDetail}
                />
              ))}
            </div>
          )}
        </div>
        {matching.length === 0 &&
          (streamError ? (
            <LoadFailed
              title="日志流未能连接"
              reason={streamError}
              onRetry={() => {
                setStreamError('');
                setAttempt((n) => n + 1);
              }}
            />
          ) : (
            <EmptyState icon="logs" title="暂无日志" sub="等待框架日志推送..." />
          ))}
      </div>

      {detail && (
        <LogDetail row={detail} labels={labelCache} toast={toast} onClose={() => setDetail(null)} />
      )}
    </div>
  );
}
