// The starter app set of the setup page, in install order: four core apps (the first a library the
// others rely on) and two optional ones (the first a library for the second). The check-in app is
// the responder: it answers "@机器人 签到帮助" in groups, and the live check watches its replies.
export const starterApps = [
  {
    key: 'velkor.group-kit',
    name: '群运营基础库',
    summary: '群成员、群配置与命令解析的公共能力',
    note: '其他基础包应用依赖它，需最先安装。',
    group: 'core',
    requiredVersion: '1.0.0',
    dependency: true,
  },
  {
    key: 'velkor.checkin',
    name: '群签到',
    summary: '群内每日签到、连续签到与积分',
    note: '在群里发送“@机器人 签到帮助”查看用法。',
    group: 'core',
    requiredVersion: '1.0.0',
    dependency: false,
    responder: true,
  },
  {
    key: 'velkor.welcome',
    name: '入群欢迎',
    summary: '新成员进群时发送欢迎语',
    note: '欢迎语可在应用设置中修改。',
    group: 'core',
    requiredVersion: '1.0.0',
    dependency: false,
  },
  {
    key: 'velkor.keyword-reply',
    name: '关键词回复',
    summary: '按关键词自动回复群消息',
    note: '在应用设置中添加关键词与回复内容。',
    group: 'core',
    requiredVersion: '1.0.0',
    dependency: false,
  },
  {
    key: 'velkor.scheduler',
    name: '定时任务',
    summary: '按时间表触发群内任务',
    note: '群公告依赖它。',
    group: 'optional',
    requiredVersion: '1.0.0',
    dependency: true,
  },
  {
    key: 'velkor.announce',
    name: '定时公告',
    summary: '按时间表向群里发送公告',
    note: '启用后需在应用设置中填写群 OpenID。',
    group: 'optional',
    requiredVersion: '1.0.0',
    dependency: false,
  },
];

export const responderKey = starterApps.find((entry) => entry.responder).key;

// Splits both versions at "."; each part counts as its leading digits (0 without any); a missing
// part counts 0. Negative, zero or positive like a comparator.
export function compareVersions(a, b) {
  const parts = (v) =>
    String(v ?? '')
      .split('.')
      .map((p) => Number(/^\d*/.exec(p)[0] || 0));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export function findApp(apps, entry) {
  return (
    (apps ?? []).find((app) => app.name === entry.key || app.store_app_key === entry.key) ?? null
  );
}

function servesBot(app, botId) {
  const list = Array.isArray(app.bots) ? app.bots : [];
  return list.length === 0 || list.includes(botId);
}

export function entryReady(apps, entry, botId) {
  const app = findApp(apps, entry);
  return Boolean(
    app &&
    compareVersions(app.version, entry.requiredVersion) >= 0 &&
    app.state === 'running' &&
    servesBot(app, botId),
  );
}

export function setReady(apps, group, botId) {
  return starterApps.filter((e) => e.group === group).every((e) => entryReady(apps, e, botId));
}

// {tone, label} of an entry without a recorded result.
export function entryStatus(apps, entry, botId, stateBadge) {
  const app = findApp(apps, entry);
  if (!app) return { tone: 'idle', label: '未安装' };
  if (compareVersions(app.version, entry.requiredVersion) < 0)
    return { tone: 'warn', label: '需更新' };
  if (app.state === 'running' && !servesBot(app, botId)) return { tone: 'warn', label: '待装配' };
  return stateBadge(app.state);
}
