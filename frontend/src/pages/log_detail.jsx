// A log record's detail dialog: its text, or an event's fields and its data as a folding tree.
import { Fragment } from 'preact';
import { useState } from 'preact/hooks';
import { maskId } from '../bot_rules.js';
import { formatClockMs } from '../format.js';
import { maskPeer, sceneLabel, typeLabel } from '../logs.js';
import { OutsideText, escapeControls } from '../outside_text.jsx';
import { Button, Modal } from '../widgets.jsx';

export function LogDetail({ row, labels, toast, onClose }) {
  const [tree, setTree] = useState({ depth: 2, version: 0 });
  const hasRaw = row.isEvent && row.raw !== undefined;
  const terms = [
    ['时间', formatClockMs(row.ts)],
    ['级别', row.level.toUpperCase()],
  ];
  if (row.isEvent) {
    terms.push(
      ['事件类型', row.eventType],
      ['机器人', row.bot ? `${labels(row.bot)}（${maskId(row.bot)}）` : '—'],
      ['场景', row.scene ? sceneLabel(row.scene) : '—'],
      ['发送人', row.senderName || (row.sender ? maskPeer(row.sender) : '—')],
      ['目标', row.target ? maskPeer(row.target) : '—'],
    );
  } else {
    terms.push(['来源', row.module]);
  }
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(JSON.stringify(hasRaw ? row.raw : row.msg, null, 2));
      toast('ok', '原始数据已复制到剪贴板');
    } catch {
      toast('err', '复制失败');
    }
  };
  return (
    <Modal
      title={row.isEvent ? `事件详情 · ${escapeControls(typeLabel(row.eventType))}` : '日志详情'}
      width={720}
      onClose={onClose}
    >
      <dl class="log-terms">
        {terms.map(([term, value]) => (
          <Fragment key={term}>
            <dt>{term}</dt>
            <dd>
              <OutsideText text={value} />
            </dd>
          </Fragment>
        ))}
      </dl>
      {hasRaw ? (
        <>
          <div class="json-tools">
            <Button
              size="small"
              onClick={() => setTree((t) => ({ depth: 99, version: t.version + 1 }))}
            >
              全部展开
            </Button>
            <Button
              size="small"
              onClick={() => setTree((t) => ({ depth: 1, version: t.version + 1 }))}
            >
              全部折叠
            </Button>
            <Button size="small" onClick={copy}>
              复制 JSON
            </Button>
          </div>
          <div class="json-tree" key={tree.version}>
            <JsonNode value={row.raw} depth={0} openDepth={tree.depth} />
          </div>
        </>
      ) : (
        <pre class="log-pre outside-text">{row.msg.split('\n').map(escapeControls).join('\n')}</pre>
      )}
    </Modal>
  );
}

function JsonValue({ value }) {
  if (value === null) return <span class="js-null">null</span>;
  if (typeof value === 'string') return <span class="js-str">{JSON.stringify(value)}</span>;
  if (typeof value === 'number') return <span class="js-num">{String(value)}</span>;
  if (typeof value === 'boolean') return <span class="js-bool">{String(value)}</span>;
  return <span>{String(value)}</span>;
}

// A collapsible view of a JSON value; a node at depth d starts open when d < openDepth.
export function JsonNode({ value, depth, openDepth, name }) {
  const [open, setOpen] = useState(depth < openDepth);
  const key = name === undefined ? null : <span class="js-key">{name}: </span>;
  if (value === null || typeof value !== 'object') {
    return (
      <div class="js-line">
        {key}
        <JsonValue value={value} />
      </div>
    );
  }
  const isArray = Array.isArray(value);
  const entries = isArray ? value.map((v, i) => [String(i), v]) : Object.entries(value);
  const [lb, rb] = isArray ? ['[', ']'] : ['{', '}'];
  if (entries.length === 0) {
    return (
      <div class="js-line">
        {key}
        {lb}
        {rb}
      </div>
    );
  }
  return (
    <div class="js-node">
      <div class="js-line js-toggle" onClick={() => setOpen((o) => !o)}>
        <span class="js-arrow">{open ? '▾' : '▸'}</span>
        {key}
        {open ? lb : `${lb} ${entries.length} 项 ${rb}`}
      </div>
      {open && (
        <>
          <div class="js-children">
            {entries.map(([k, v]) => (
              <JsonNode key={k} name={k} value={v} depth={depth + 1} openDepth={openDepth} />
            ))}
          </div>
          <div class="js-line">{rb}</div>
        </>
      )}
    </div>
  );
}
