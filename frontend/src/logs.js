// The live log's rules: reading log records and event lines, the labels of platform events and
// scenes, filtering, the export text and the stored column choice.
import { maskId } from './bot_rules.js';

export const maxRows = 1200;

// Appends a received row to those waiting for the next flush. Only the newest maxRows of them
// can ever be shown, so older ones are dropped as the queue grows: a burst between two flushes
// holds at most twice maxRows rows.
export function queueRow(pending, row) {
  pending.push(row);
  if (pending.length >= 2 * maxRows) pending.splice(0, pending.length - maxRows);
}

// A tab's records in the program's order, each once, with what the tab missed asked for again.
// The program numbers its records (seq) one by one, so a record numbered beyond the one after
// the last taken in means the tab missed some: its stream passed to another tab, broke, or fell
// behind. Records (rows with their seq; null when the program sent none, which pass as they
// come) go in through `take`, and out, in order, through `deliver`.
// After a gap, or on `resume` (the stream is open again after a break or a change of tab),
// `fetchAfter(seq)` asks the program for the records after the last one taken in; it resolves
// with {records, missed}: the held records' texts, oldest first, and how many it no longer
// holds. Records that arrive meanwhile wait, and follow without doubles. What the program could
// not give is told once through `missed(count)`, where the records are missing. Answered records
// that begin at or before the seq asked for come from a program started anew: the count starts
// over with them. Without `fetchAfter` (or when it fails) a gap is told as missed at once.
export function logSequence({ fetchAfter, deliver, missed, parse }) {
  let last = 0; // the seq of the last record taken in; 0: none yet
  let waiting = null; // while asking: the records that arrived meanwhile
  let askAgain = false; // the stream opened again while asking: ask once more afterwards

  const pass = (row) => {
    if (row.seq !== null) last = row.seq;
    deliver(row);
  };

  const take = (row) => {
    if (waiting !== null) {
      waiting.push(row);
      return;
    }
    if (row.seq === null) {
      deliver(row);
      return;
    }
    if (row.seq <= last) return;
    if (last !== 0 && row.seq > last + 1) {
      if (fetchAfter) {
        ask([row]);
        return;
      }
      missed(row.seq - last - 1);
    }
    pass(row);
  };

  const ask = (arrived) => {
    const from = last;
    waiting = arrived;
    const settle = (answer) => {
      const queued = waiting;
      waiting = null;
      if (answer === null) {
        // Not answered: what is known to be missing is told.
        const first = queued.find((row) => row.seq !== null && row.seq > last);
        if (first && first.seq > last + 1) {
          missed(first.seq - last - 1);
          last = first.seq - 1;
        }
      } else {
        const rows = answer.records.map(parse).filter((row) => row !== null);
        if (rows.length > 0 && rows[0].seq !== null && rows[0].seq <= from) last = 0;
        else if (answer.missed > 0) {
          missed(answer.missed);
          last = from + answer.missed;
        }
        for (const row of rows) if (row.seq === null || row.seq > last) pass(row);
      }
      for (const row of queued) take(row);
      if (askAgain && waiting === null) {
        askAgain = false;
        if (last !== 0) ask([]);
      }
    };
    fetchAfter(from).then(
      (answer) => settle(normalAnswer(answer)),
      () => settle(null),
    );
  };

  return {
    take,
    resume() {
      if (!fetchAfter || last === 0) return;
      if (waiting !== null) askAgain = true;
      else ask([]);
    },
    // A stream that cannot ask again starts the count over when it breaks: it may come back
    // from a program started anew.
    lost() {
      if (!fetchAfter) last = 0;
    },
  };
}

function normalAnswer(answer) {
  if (!answer || typeof answer !== 'object' || !Array.isArray(answer.records)) return null;
  const missed = Number.isSafeInteger(answer.missed) && answer.missed > 0 ? answer.missed : 0;
  return { records: answer.records, missed };
}

export const eventTypeLabels = [
  ['C2C_MESSAGE_CREATE', '单聊消息'],
  ['GROUP_AT_MESSAGE_CREATE', '群@消息'],
  ['GROUP_MESSAGE_CREATE', '群消息'],
  ['AT_MESSAGE_CREATE', '频道@消息'],
  ['MESSAGE_CREATE', '频道消息'],
  ['DIRECT_MESSAGE_CREATE', '频道私信'],
  ['INTERACTION_CREATE', '互动回调'],
  ['FRIEND_ADD', '添加机器人'],
  ['FRIEND_DEL', '删除机器人'],
  ['C2C_MSG_RECEIVE', '开启主动消息'],
  ['C2C_MSG_REJECT', '关闭主动消息'],
  ['GROUP_ADD_ROBOT', '机器人入群'],
  ['GROUP_DEL_ROBOT', '机器人出群'],
  ['GROUP_MSG_RECEIVE', '群开启主动消息'],
  ['GROUP_MSG_REJECT', '群关闭主动消息'],
  ['GROUP_MEMBER_ADD', '成员进群'],
  ['GROUP_MEMBER_REMOVE', '成员退群'],
  ['GROUP_JOIN_REQUEST', '入群申请'],
  ['MESSAGE_AUDIT_PASS', '审核通过'],
  ['MESSAGE_AUDIT_REJECT', '审核拒绝'],
];
const typeLabelMap = new Map(eventTypeLabels);

export const sceneLabels = [
  ['c2c', '单聊'],
  ['group', '群聊'],
  ['channel', '频道'],
  ['direct', '私信'],
  ['lifecycle', '生命周期'],
];
const sceneLabelMap = new Map(sceneLabels);

export function typeLabel(type) {
  return typeLabelMap.get(type) ?? String(type ?? '');
}

export function sceneLabel(scene) {
  return sceneLabelMap.get(scene) ?? String(scene ?? '');
}

// A peer id longer than 12 characters shows its first 6, "***" and its last 4.
export function maskPeer(id) {
  const text = String(id ?? '');
  return text.length > 12 ? `${text.slice(0, 6)}***${text.slice(-4)}` : text;
}

// The bot's nickname from the overview, else its masked id.
export function botLabel(bots, botId) {
  const bot = (bots ?? []).find((b) => b.bot_id === botId);
  const nickname = String(bot?.nickname ?? '').trim();
  return nickname || maskId(botId);
}

const text = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));

// The event members of an "EVENT {...}" message, or null.
export function parseEventLine(line) {
  if (typeof line !== 'string' || !line.includes('EVENT {')) return null;
  let value;
  try {
    value = JSON.parse(line.slice(line.indexOf('{')));
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  if (!text(value.t) || !text(value.bot)) return null;
  return {
    isEvent: true,
    eventType: text(value.t),
    bot: text(value.bot),
    scene: text(value.scene),
    target: text(value.target),
    sender: text(value.sender),
    senderName: text(value.sender_name),
    summary: text(value.summary),
    raw: value.raw,
  };
}

// A row from one received text, or null when the text is not JSON.
export function rowFromText(received, id, now) {
  let record;
  try {
    record = JSON.parse(received);
  } catch {
    return null;
  }
  const has = (key) => record && typeof record === 'object' && record[key] != null;
  const msg = has('line') ? text(record.line) : String(received);
  const ts = has('ts') && Number.isFinite(Number(record.ts)) ? Number(record.ts) : now;
  const row = {
    id,
    // The program's number for the record (null when it sent none): a page shows a record once.
    seq: has('seq') && Number.isSafeInteger(record.seq) ? record.seq : null,
    ts,
    level: has('level') ? text(record.level).toLowerCase() : 'info',
    module: has('source') ? text(record.source) : 'framework',
    msg,
    isEvent: false,
  };
  const event = parseEventLine(msg);
  return event ? { ...row, ...event } : row;
}

// The row that stands where records are missing and says how many the tab could not get.
export function missingRow(count, now) {
  return {
    id: 0,
    seq: null,
    ts: now,
    level: 'warn',
    module: '日志中心',
    msg: `此处缺少 ${count} 条日志，未能取回`,
    isEvent: false,
    isGap: true,
  };
}

export const levelChoices = ['all', 'info', 'warn', 'error', 'debug'];

export function rowMatches(row, { level, type, scene, search }) {
  if (level !== 'all' && row.level !== level) return false;
  if (type === '__EV__' && !row.isEvent) return false;
  if (type !== 'ALL' && type !== '__EV__' && !(row.isEvent && row.eventType === type)) return false;
  if (scene !== 'ALL' && !(row.isEvent && row.scene === scene)) return false;
  if (search) {
    const hay = [row.msg, row.module, row.summary ?? '', row.senderName ?? '', row.sender ?? '']
      .join(' ')
      .toLowerCase();
    if (!hay.includes(search.toLowerCase())) return false;
  }
  return true;
}

export function exportLine(row) {
  const iso = new Date(row.ts).toISOString();
  if (row.isEvent) {
    return `${iso} EVENT [${row.eventType}] bot=${row.bot} scene=${row.scene} sender=${row.senderName || row.sender} ${row.summary}`;
  }
  return `${iso} ${row.level.toUpperCase()} [${row.module}] ${row.msg}`;
}

// "velkor-logs-<ISO time with : and . as ->.log": only letters, digits, "-" and "T"/"Z".
export function exportFileName(now) {
  return `velkor-logs-${new Date(now).toISOString().replace(/[:.]/g, '-')}.log`;
}

export const columns = [
  { key: 'level', header: '级别', width: 62, shown: true },
  { key: 'type', header: '类型', width: 108, shown: true },
  { key: 'bot', header: '机器人', width: 104, shown: true },
  { key: 'scene', header: '场景', width: 62, shown: true },
  { key: 'sender', header: '发送人', width: 124, shown: true },
  { key: 'target', header: '目标', width: 116, shown: false },
  { key: 'module', header: '来源', width: 92, shown: false },
];
export const colsKey = 'velkor-console.log-cols.v1';
export const widthsKey = 'velkor-console.log-colw.v1';
export const minDragWidth = 48;
export const maxWidth = 600;

const defaultShown = () => columns.filter((c) => c.shown).map((c) => c.key);
const defaultWidths = () => Object.fromEntries(columns.map((c) => [c.key, c.width]));

function readStored(storage, key) {
  try {
    return JSON.parse(storage?.getItem(key) ?? 'null');
  } catch {
    return null;
  }
}

export function loadShownColumns(storage) {
  const stored = readStored(storage, colsKey);
  if (!Array.isArray(stored)) return defaultShown();
  const kept = columns.filter((c) => stored.includes(c.key)).map((c) => c.key);
  return kept.length ? kept : defaultShown();
}

export function loadWidths(storage) {
  const widths = defaultWidths();
  const stored = readStored(storage, widthsKey);
  if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
    for (const c of columns) {
      const w = stored[c.key];
      if (typeof w === 'number' && Number.isFinite(w) && w >= 40 && w <= maxWidth)
        widths[c.key] = w;
    }
  }
  return widths;
}

export function storeValue(storage, key, value) {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or refused: the choice holds for this page
  }
}

export function clampWidth(width) {
  return Math.max(minDragWidth, Math.min(maxWidth, Math.round(width)));
}

// Whether a row has something to show in column `key` (the event columns are empty on the rows
// of plain log records).
function hasValue(row, key) {
  if (key === 'level' || key === 'type' || key === 'module') return true;
  if (!row.isEvent) return false;
  if (key === 'sender') return Boolean(row.senderName || row.sender);
  return Boolean(row[key]);
}

// The columns a table `available` pixels wide shows, so that the content column keeps at least
// `contentMin` pixels in view: all the chosen ones when they fit; otherwise without those that
// are empty on every row, and then the wider ones (above keptWidth) narrowed alike, to
// minDragWidth at least. The stored choice and widths are not changed. `fixed` is what the time
// column takes.
const keptWidth = 80;

export function fitColumns(shown, widths, rows, available, fixed, contentMin = 160) {
  const sum = (keys) => keys.reduce((total, k) => total + widths[k], 0);
  const room = available - fixed - contentMin;
  if (!(available > 0) || sum(shown) <= room) return { keys: shown, widths };
  const keys = shown.filter((k) => rows.some((row) => hasValue(row, k)));
  if (sum(keys) <= room) return { keys, widths };
  const wide = keys.filter((k) => widths[k] > keptWidth);
  const left = room - sum(keys.filter((k) => widths[k] <= keptWidth));
  const factor = Math.max(0, left) / Math.max(1, sum(wide));
  const narrowed = { ...widths };
  for (const k of wide) narrowed[k] = Math.max(minDragWidth, Math.floor(widths[k] * factor));
  return { keys, widths: narrowed };
}
