// A loaded app's icon: its picture, else a square in the colour of its name with the name's first
// character (or the apps icon when it has no name).
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { appName, iconGradient } from '../../apps.js';
import { imageUrl } from '../../shell.js';
import { Icon } from '../../widgets.jsx';

export function LoadedAppIcon({ app, size }) {
  const box = useRef(null);
  const [broken, setBroken] = useState(false);
  const name = appName(app).trim();
  const src = app?.icon && !broken ? imageUrl(app.icon) : '';
  useLayoutEffect(() => {
    const el = box.current;
    el.style.width = `${size}px`;
    el.style.height = `${size}px`;
    el.style.fontSize = `${Math.round(size * 0.4)}px`;
    el.style.background = src ? '' : iconGradient(name);
  }, [size, src, name]);
  useEffect(() => setBroken(false), [app?.icon]);
  return (
    <span class="app-icon" ref={box}>
      {src ? (
        <img src={src} alt="" referrerpolicy="no-referrer" onError={() => setBroken(true)} />
      ) : name ? (
        Array.from(name)[0].toUpperCase()
      ) : (
        <Icon name="apps" size={Math.round(size * 0.5)} />
      )}
    </span>
  );
}
