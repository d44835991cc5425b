// The console's locally stored interface settings and how they show on the root element.
export const settingsKey = 'velkor-console.settings.v1';

export const defaultSettings = Object.freeze({
  theme: 'dark',
  accent: 'indigo',
  prefs: Object.freeze({
    animations: true,
    bgEffects: true,
    compact: false,
    autoRefresh: true,
    // Null until the operator chooses in this browser (shown as off): until then the program's
    // own stored choice of the float window stands.
    floatWindow: null,
  }),
  devMode: false,
});

// The defaults overlaid with the stored record (its prefs over the default prefs), without the
// obsolete fields; a `theme` query parameter of "dark" or "light" replaces the theme.
export function loadSettings(storage, search) {
  let stored = {};
  try {
    const parsed = JSON.parse(storage?.getItem(settingsKey) ?? 'null');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) stored = parsed;
  } catch {
    stored = {};
  }
  const { demo, conn, ...kept } = stored;
  const prefs =
    kept.prefs && typeof kept.prefs === 'object' && !Array.isArray(kept.prefs) ? kept.prefs : {};
  const settings = { ...defaultSettings, ...kept, prefs: { ...defaultSettings.prefs, ...prefs } };
  const theme = new URLSearchParams(search ?? '').get('theme');
  if (theme === 'dark' || theme === 'light') settings.theme = theme;
  return settings;
}

export function storeSettings(storage, settings) {
  try {
    storage?.setItem(settingsKey, JSON.stringify(settings));
  } catch {
    // storage full or refused: the settings still hold for this page load
  }
}

// Merges a partial record; prefs merge one level deep.
export function mergeSettings(settings, partial) {
  return {
    ...settings,
    ...partial,
    prefs: partial.prefs ? { ...settings.prefs, ...partial.prefs } : settings.prefs,
  };
}

export function shownScheme(theme, prefersDark) {
  return theme === 'dark' || (theme === 'auto' && prefersDark) ? 'dark' : 'light';
}

export function applySettings(root, settings, prefersDark) {
  root.dataset.theme = shownScheme(settings.theme, prefersDark);
  root.dataset.accent = settings.accent;
  root.dataset.anim = settings.prefs.animations ? 'on' : 'off';
  root.dataset.bg = settings.prefs.bgEffects ? 'on' : 'off';
  root.dataset.compact = settings.prefs.compact ? 'on' : 'off';
}
