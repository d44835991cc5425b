// An app's icon: its picture when the address is safe to load, otherwise a coloured square with
// the first character of its name.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { avatarColour } from './bot_rules.js';
import { isDesktop, imageUrl } from './shell.js';

// The address an image may load from: https, an inline data image, or (browser mode) the
// program's own image relay. Anything else (http, javascript:, file:, relative paths) gives none.
export function safeImageUrl(url) {
  if (typeof url !== 'string' || url === '') return null;
  const shown = imageUrl(url);
  if (typeof shown !== 'string') return null;
  if (shown.startsWith('https://') || /^data:image\/[a-z+.-]+[;,]/i.test(shown)) return shown;
  if (!isDesktop && shown.startsWith('/api/media/images/')) return shown;
  return null;
}

export function AppIcon({ icon, name, size = 52 }) {
  const box = useRef(null);
  const src = safeImageUrl(icon);
  const label = String(name ?? '').trim();
  useLayoutEffect(() => {
    const el = box.current;
    el.style.width = `${size}px`;
    el.style.height = `${size}px`;
    el.style.fontSize = `${Math.round(size * 0.42)}px`;
    el.style.background = src ? 'transparent' : avatarColour(label);
  }, [size, src, label]);
  return (
    <span class="app-icon" ref={box} data-letter={src ? undefined : 'yes'}>
      {src ? <img src={src} alt="" referrerpolicy="no-referrer" /> : (Array.from(label)[0] ?? '?')}
    </span>
  );
}
