// The float window's page: a small status capsule with a bot's avatar and status dot, and two
// alternating faces (CPU and memory of the process, today's message counts). A double click opens
// the main console, a right click the native float menu, dragging moves the window.
import { render } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { settingsKey } from './settings.js';
import { imageUrl, invoke, listen, windowCall } from './shell.js';
import './app.css';

const floatWidth = 160;
const floatHeight = 52;
const pollMs = 5000;
const faceMs = 4000;
const dragSlack = 4;
const positionKey = 'velkor.float.pos';
const productInitial = 'V';

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function applyTheme() {
  const root = document.documentElement;
  let stored;
  try {
    stored = JSON.parse(storage()?.getItem(settingsKey) ?? 'null');
  } catch {
    stored = null;
  }
  root.dataset.theme = stored?.theme === 'light' ? 'light' : 'dark';
  if (stored && typeof stored.accent === 'string' && stored.accent)
    root.dataset.accent = stored.accent;
}

async function request(path) {
  return JSON.parse(await invoke('fw_request', { method: 'GET', path }));
}

const num = (v) => Number(v) || 0;

function localMidnight(now) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export const emptySnapshot = { bots: [], cpuPct: 0, memMB: 0, msgIn: 0, msgOut: 0, ready: false };

export function snapshotOf(overview, stats) {
  const sys = overview?.sys ?? {};
  const cores = num(sys.cpu_cores) || 1;
  const bots = Array.isArray(stats?.bots) ? stats.bots : [];
  return {
    bots: Array.isArray(overview?.bots) ? overview.bots : [],
    cpuPct: Math.round((num(sys.proc_cpu) / cores) * 10) / 10,
    memMB: Math.round(num(sys.proc_mem) / 1_048_576),
    msgIn: bots.reduce((s, b) => s + num(b.events_in), 0),
    msgOut: bots.reduce((s, b) => s + num(b.replies_out), 0),
    ready: true,
  };
}

function dotTone({ ready, bots }) {
  if (!ready || bots.length === 0) return 'idle';
  const running = bots.filter((b) => b.state === 'running').length;
  if (running === 0) return 'danger';
  if (running === bots.length) return 'ok';
  return 'warn';
}

function Avatar({ bot }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [bot?.avatar]);
  if (bot?.avatar && !failed) {
    return (
      <img
        class="float-avatar"
        src={imageUrl(bot.avatar)}
        alt=""
        referrerpolicy="no-referrer"
        onError={() => setFailed(true)}
      />
    );
  }
  const source = String(bot?.nickname ?? '').trim() || String(bot?.bot_id ?? '');
  const letter = source ? Array.from(source)[0].toUpperCase() : productInitial;
  return <span class="float-avatar float-letter">{letter}</span>;
}

function Float() {
  const [snap, setSnap] = useState(emptySnapshot);
  const [face, setFace] = useState(0);
  const press = useRef(null);

  useLayoutEffect(applyTheme, []);

  useEffect(() => {
    let ended = false;
    const stops = [];
    const keep = (stop) => (ended ? stop() : stops.push(stop));

    const poll = async () => {
      const [overview, stats] = await Promise.allSettled([
        request('/api/overview'),
        request(`/api/stats?from_ms=${localMidnight(Date.now())}`),
      ]);
      if (ended || overview.status !== 'fulfilled') return;
      setSnap(snapshotOf(overview.value, stats.status === 'fulfilled' ? stats.value : null));
    };
    poll();
    const pollTimer = setInterval(poll, pollMs);
    const faceTimer = setInterval(() => setFace((f) => 1 - f), faceMs);

    const onStorage = (event) => {
      if (event.key === settingsKey) applyTheme();
    };
    window.addEventListener('storage', onStorage);

    // Position: restore a stored one that lies on the current monitor; store every move.
    (async () => {
      try {
        const stored = JSON.parse(storage()?.getItem(positionKey) ?? 'null');
        const x = Number(stored?.x);
        const y = Number(stored?.y);
        if (!Number.isFinite(x) || !Number.isFinite(y)) return;
        const monitor = await windowCall('current_monitor');
        const width = Number(monitor?.size?.width);
        const height = Number(monitor?.size?.height);
        if (ended || !(width > 0 && height > 0)) return;
        if (x >= 0 && x < width - floatWidth && y >= 0 && y < height - floatHeight) {
          await windowCall('set_position', { x, y });
        }
      } catch {
        // the window stays where the shell placed it
      }
    })();
    listen('float-moved', (payload) => {
      const x = Number(payload?.x);
      const y = Number(payload?.y);
      if (ended || !Number.isFinite(x) || !Number.isFinite(y)) return;
      try {
        storage()?.setItem(positionKey, JSON.stringify({ x, y }));
      } catch {
        // storage refused: the position is not remembered
      }
    }).then(keep);

    return () => {
      ended = true;
      clearInterval(pollTimer);
      clearInterval(faceTimer);
      window.removeEventListener('storage', onStorage);
      stops.splice(0).forEach((stop) => stop());
    };
  }, []);

  useEffect(() => {
    const onMove = (event) => {
      const p = press.current;
      if (!p || p.dragging) return;
      if (Math.abs(event.clientX - p.x) + Math.abs(event.clientY - p.y) > dragSlack) {
        p.dragging = true;
        windowCall('start_dragging').catch(() => {});
      }
    };
    const onUp = () => {
      press.current = null;
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    return () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
    };
  }, []);

  const running = snap.bots.filter((b) => b.state === 'running');
  const bot = running[0] ?? snap.bots[0] ?? null;
  const faces = [
    ['占用率 CPU·内存', `${snap.cpuPct}% · ${snap.memMB}MB`],
    ['消息 收·发', `${snap.msgIn} · ${snap.msgOut}`],
  ];
  return (
    <div
      class="capsule"
      title={`Velkor 悬浮窗：机器人 ${running.length}/${snap.bots.length} 在线（双击显示主界面 · 右键菜单）`}
      onPointerDown={(event) => {
        if (event.button === 0)
          press.current = { x: event.clientX, y: event.clientY, dragging: false };
      }}
      onDblClick={() => invoke('float_open_main', {}).catch(() => {})}
      onContextMenu={(event) => {
        event.preventDefault();
        invoke('float_menu', {}).catch(() => {});
      }}
    >
      <span class="float-face-wrap">
        <Avatar bot={bot} />
        <span class={`float-dot tone-${dotTone(snap)}`} />
      </span>
      <span class="float-faces">
        {faces.map(([label, value], i) => (
          <span class={`float-face ${face === i ? 'shown' : ''}`} key={label} data-face={i}>
            <span class="float-label">{label}</span>
            <span class="float-value">{value}</span>
          </span>
        ))}
      </span>
    </div>
  );
}

render(<Float />, document.getElementById('root'));
