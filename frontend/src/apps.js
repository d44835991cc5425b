// What the apps page shows of an app, and the panel end of the settings-panel bridge.

export function appName(app) {
  return app?.nickname || app?.name || '';
}

export function isEnabled(app) {
  return app?.state !== 'disabled';
}

// The hue of an app without an icon: a hash of the trimmed display name (first UTF-16 code unit
// of each character, hash = hash * 31 + c in unsigned 32 bits) modulo 360.
export function nameHue(name) {
  let hash = 0;
  for (const ch of String(name ?? '').trim()) hash = (hash * 31 + ch.charCodeAt(0)) >>> 0;
  return hash % 360;
}

export function iconGradient(name) {
  const h = nameHue(name);
  return `linear-gradient(135deg, hsl(${h} 62% 52% / 0.9), hsl(${(h + 40) % 360} 58% 42% / 0.9))`;
}

// The assignment row: "全部" for every bot, one or two names joined by "、", else the count.
export function botsSummary(ids, bots) {
  const list = Array.isArray(ids) ? ids : [];
  if (list.length === 0) return { text: '全部', tip: '' };
  const names = list.map((id) => {
    const bot = (bots ?? []).find((b) => b.bot_id === id);
    return bot?.nickname || id;
  });
  if (names.length <= 2) return { text: names.join('、'), tip: names.join('、') };
  return { text: `${names.length} 个`, tip: names.join('、') };
}

// One line per parameter of a tool's JSON schema.
export function toolParameters(parameters) {
  const props = parameters?.properties;
  if (!props || typeof props !== 'object') return [];
  const required = Array.isArray(parameters.required) ? parameters.required : [];
  return Object.entries(props).map(([name, schema]) => {
    const type = typeof schema?.type === 'string' ? schema.type : 'any';
    const choices = Array.isArray(schema?.enum) ? schema.enum.length : 0;
    return {
      name,
      optional: !required.includes(name),
      type: choices ? `${type}(${choices}选1)` : type,
      description: String(schema?.description ?? ''),
    };
  });
}

export const iconExtensions = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'];
export const iconByteLimit = 524_288;

// The refusal text for a chosen icon file, or '' when it may be read.
export function iconRefusal(file) {
  if (file.size > iconByteLimit) return '图标超过 512KB 上限';
  const dot = file.name.lastIndexOf('.');
  const ext = dot < 0 ? '' : file.name.slice(dot + 1).toLowerCase();
  if (!iconExtensions.includes(ext)) return '仅支持 png/jpg/gif/webp/svg 图片';
  return '';
}

// The panel end of the bridge: it gives the panel page `velkorUI.call(action, data)`.
export const panelBridgeScript = `<script>(() => {
  'use strict';
  let counter = 0;
  const pending = new Map();
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (!m || typeof m !== 'object' || m.ns !== 'velkor-ui' || typeof m.id !== 'number') return;
    const entry = pending.get(m.id);
    if (!entry) return;
    pending.delete(m.id);
    if (m.ok === true) entry.resolve(m.data);
    else entry.reject(new Error(m.error || '调用失败'));
  });
  const call = (action, data) => new Promise((resolve, reject) => {
    counter += 1;
    pending.set(counter, { resolve, reject });
    window.parent.postMessage({ ns: 'velkor-ui', id: counter, action, data: data || {} }, '*');
  });
  Object.defineProperty(window, 'velkorUI', { value: Object.freeze({ call }) });
})();</script>`;

// The panel's HTML with the bridge directly before the first "</head>" (any case), else at the end.
export function withPanelBridge(html) {
  const text = String(html);
  const at = text.search(/<\/head>/i);
  return at < 0 ? text + panelBridgeScript : text.slice(0, at) + panelBridgeScript + text.slice(at);
}

// The console's answer to one call, from the route's reply.
export function bridgeAnswer(id, reply) {
  if (reply?.ok === true) return { id, ok: true, data: reply.data };
  return { id, ok: false, error: reply?.error || reply?.detail || '调用失败' };
}
