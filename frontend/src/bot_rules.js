// Display rules for bots and the state words of bots and apps, shared by every page.

// A bot's id as every text of the program shows it, its log lines and replies included: "****"
// for an id shorter than 7 bytes of UTF-8; otherwise its first 3 bytes, "***" and its last 3. A
// cut that would split a character moves so that less is shown, never more.
export function maskId(id) {
  const bytes = new TextEncoder().encode(String(id ?? ''));
  if (bytes.length < 7) return '****';
  const inside = (i) => (bytes[i] & 0xc0) === 0x80;
  let head = 3;
  while (head > 0 && inside(head)) head -= 1;
  let tail = bytes.length - 3;
  while (tail < bytes.length && inside(tail)) tail += 1;
  const decoder = new TextDecoder();
  return `${decoder.decode(bytes.subarray(0, head))}***${decoder.decode(bytes.subarray(tail))}`;
}

export function botName(bot) {
  const nickname = String(bot?.nickname ?? '').trim();
  return nickname || maskId(bot?.bot_id);
}

const badges = {
  running: ['ok', '运行中'],
  starting: ['acc', '启动中'],
  restarting: ['acc', '启动中'],
  reconnecting: ['acc', '重连中'],
  degraded: ['warn', '降级'],
  failed: ['bad', '异常'],
  error: ['bad', '异常'],
  disabled: ['idle', '已停用'],
};

// {tone, label} of a state word.
export function stateBadge(state) {
  const [tone, label] = badges[state] ?? ['idle', '已停止'];
  return { tone, label };
}

export const avatarColours = ['#6366f1', '#06b6d4', '#f59e0b', '#10b981', '#ef4444', '#8b5cf6'];

export function avatarColour(botId) {
  let sum = 0;
  const text = String(botId ?? '');
  for (let i = 0; i < text.length; i += 1) sum += text.charCodeAt(i);
  return avatarColours[sum % 6];
}

// The intents of the bot dialog in display order: bit, name, label, category.
export const intentList = [
  [0, 'guilds', '频道事件', '频道'],
  [1, 'guild_members', '频道成员', '频道'],
  [9, 'guild_messages', '频道消息(私域)', '频道'],
  [10, 'guild_message_reactions', '表情表态', '频道'],
  [12, 'direct_message', '频道私信', '频道'],
  [28, 'forums', '论坛(私域)', '频道'],
  [30, 'public_guild_messages', '公域@', '频道'],
  [24, 'group_member', '群成员进退', '群组'],
  [25, 'group_and_c2c', '群+单聊消息', '群组'],
  [26, 'interaction', '互动回调', '群组'],
  [27, 'message_audit', '消息审核', '私聊'],
  [29, 'audio_action', '音频消息', '私聊'],
].map(([bit, name, label, category]) => ({ bit, name, label, category }));

// The events a new bot subscribes to until the operator changes them, on the set-up page and in
// the bots page's create dialog alike: group members, group and single-chat messages, and the
// message audit results (bits 24, 25 and 27).
export const defaultIntents = 2 ** 24 + 2 ** 25 + 2 ** 27;

export function hasIntent(mask, bit) {
  return Math.floor(Number(mask || 0) / 2 ** bit) % 2 === 1;
}

export function flipIntent(mask, bit) {
  const value = Number(mask || 0);
  return hasIntent(value, bit) ? value - 2 ** bit : value + 2 ** bit;
}

export function tickedIntents(mask) {
  return intentList.filter((intent) => hasIntent(mask, intent.bit));
}
