// The shared controls of the console pages. Text from apps, bots, the platform or the operator is
// always passed as element text, never as HTML.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { avatarColour, botName } from './bot_rules.js';
import { parseMarkdown } from './markdown.js';
import { imageUrl, openExternal } from './shell.js';

const iconPaths = {
  dashboard: 'M3 13h8V3H3zm10 8h8V11h-8zM3 21h8v-6H3zm10-18v6h8V3z',
  bots: 'M12 2a2 2 0 0 1 2 2v1h3a3 3 0 0 1 3 3v9a3 3 0 0 1-3 3H7a3 3 0 0 1-3-3V8a3 3 0 0 1 3-3h3V4a2 2 0 0 1 2-2zM9 11a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm6 0a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3z',
  apps: 'M4 4h7v7H4zm9 0h7v7h-7zM4 13h7v7H4zm9 0h7v7h-7z',
  store: 'M4 7h16l-1 13H5zm4 0a4 4 0 0 1 8 0',
  platform: 'M12 2 3 7v10l9 5 9-5V7zm0 2.3L18.7 8 12 11.7 5.3 8z',
  logs: 'M5 4h14v16H5zm3 4h8M8 12h8m-8 4h5',
  stats: 'M4 20V10m6 10V4m6 16v-7m4 7H3',
  settings:
    'M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zm8.5 4-2.1-1.2.2-2.4-2.3-.7-1-2.2-2.3 1-2-1.5-1.8 1.6-2.4-.3-.6 2.3L2.5 10l1 2.2-1 2.2 2.1 1.2-.2 2.4 2.3.7 1 2.2 2.3-1 2 1.5 1.8-1.6 2.4.3.6-2.3 2.2-1.2z',
  about: 'M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm0 8v7m0-10v.5',
  sun: 'M12 7a5 5 0 1 0 0 10 5 5 0 0 0 0-10zm0-5v2m0 16v2M2 12h2m16 0h2',
  moon: 'M21 13A9 9 0 1 1 11 3a7 7 0 0 0 10 10z',
  close: 'M6 6l12 12M18 6 6 18',
  min: 'M5 12h14',
  max: 'M5 5h14v14H5z',
  expand: 'M4 9V4h5m6 0h5v5m0 6v5h-5m-6 0H4v-5',
  warn: 'M12 3 2 21h20zm0 6v5m0 3v.5',
  check: 'M5 12l5 5 9-10',
  trash: 'M5 7h14M9 7V4h6v3m-8 0 1 13h8l1-13',
  robot:
    'M12 2v3M7 8h10a3 3 0 0 1 3 3v6a3 3 0 0 1-3 3H7a3 3 0 0 1-3-3v-6a3 3 0 0 1 3-3zm2 5v1m6-1v1',
  empty: 'M4 7h16v12H4zm4-4h8v4',
  refresh: 'M20 12a8 8 0 1 1-2.3-5.6M20 4v4h-4',
  plus: 'M12 5v14M5 12h14',
  bolt: 'M13 2 4 14h7l-1 8 9-12h-7z',
};

export function Icon({ name, size = 18 }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <path d={iconPaths[name] ?? iconPaths.empty} />
    </svg>
  );
}

export function Spinner() {
  return <span class="spinner" role="status" aria-label="加载中" />;
}

export function Button({ kind = 'plain', size, icon, busy, children, class: extra, ...rest }) {
  const classes = ['btn', `btn-${kind}`, size ? `btn-${size}` : '', extra ?? ''].join(' ').trim();
  return (
    <button type="button" class={classes} {...rest}>
      {busy ? <Spinner /> : icon ? <Icon name={icon} size={16} /> : null}
      {children}
    </button>
  );
}

// A row of tabs, one per [id, label] pair, for the tab whose id is `selected`; the row's class is
// tab-bar unless `class` names another.
export function TabBar({ tabs, selected, onSelect, class: rowClass = 'tab-bar' }) {
  return (
    <div class={rowClass} role="tablist">
      {tabs.map(([id, label]) => (
        <button
          type="button"
          role="tab"
          key={id}
          data-tab={id}
          class={`tab ${selected === id ? 'active' : ''}`}
          aria-selected={selected === id ? 'true' : 'false'}
          onClick={() => onSelect(id)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function Panel({ title, hint, actions, children, class: extra }) {
  return (
    <section class={`panel ${extra ?? ''}`.trim()}>
      {(title || hint || actions) && (
        <header class="panel-head">
          <h3>{title}</h3>
          {actions ? (
            <div class="panel-actions">{actions}</div>
          ) : (
            hint && <span class="hint">{hint}</span>
          )}
        </header>
      )}
      <div class="panel-body">{children}</div>
    </section>
  );
}

export function Field({ label, tip, children }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      {children}
      {tip && <span class="field-tip">{tip}</span>}
    </label>
  );
}

export function Toggle({ checked, onChange, disabled, label }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked ? 'true' : 'false'}
      aria-label={label}
      class={`toggle ${checked ? 'on' : ''}`}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="toggle-knob" />
    </button>
  );
}

export function StatusPill({ tone, label }) {
  return (
    <span class={`pill pill-${tone}`}>
      <span class="pill-dot" />
      {label}
    </span>
  );
}

export function EmptyState({ icon = 'empty', title, sub }) {
  return (
    <div class="empty">
      <Icon name={icon} size={40} />
      <p class="empty-title">{title}</p>
      {sub && <p class="empty-sub">{sub}</p>}
    </div>
  );
}

// A dialog over a blurred backdrop; Escape or a press on the backdrop itself closes it.
export function Modal({ title, width = 580, danger, onClose, footer, children }) {
  const panel = useRef(null);
  // Attached before the dialog is painted (and again before each repaint with a new onClose), so
  // an Escape pressed as soon as the dialog shows is never missed.
  useLayoutEffect(() => {
    const onKey = (event) => {
      if (event.key === 'Escape') onClose?.();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  useLayoutEffect(() => {
    panel.current.style.width = `${width}px`;
  }, [width]);
  return (
    <div
      class="modal-mask"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose?.();
      }}
    >
      <div
        class={`modal ${danger ? 'modal-danger' : ''}`}
        role="dialog"
        aria-modal="true"
        ref={panel}
      >
        <header class="modal-head">
          {danger && <Icon name="warn" />}
          <h3>{title}</h3>
          <button type="button" class="modal-close" aria-label="关闭" onClick={() => onClose?.()}>
            <Icon name="close" size={16} />
          </button>
        </header>
        <div class="modal-body">{children}</div>
        {footer && <footer class="modal-foot">{footer}</footer>}
      </div>
    </div>
  );
}

export function ConfirmDialog({ title, confirmText = '确认执行', onConfirm, onClose, children }) {
  const [busy, setBusy] = useState(false);
  return (
    <Modal
      title={title}
      danger
      onClose={onClose}
      footer={
        <>
          <Button kind="ghost" onClick={onClose}>
            取消
          </Button>
          <Button
            kind="danger"
            busy={busy}
            disabled={busy}
            onClick={() => {
              if (busy) return;
              setBusy(true);
              onConfirm();
            }}
          >
            {confirmText}
          </Button>
        </>
      }
    >
      {children}
    </Modal>
  );
}

// A menu at the pointer, kept 8 px inside the window. Items: {label, hint, disabled, danger,
// tooltip, action} or 'divider'.
export function ContextMenu({ x, y, items, onClose }) {
  const menu = useRef(null);
  useLayoutEffect(() => {
    const box = menu.current.getBoundingClientRect();
    const left = Math.max(8, Math.min(x, window.innerWidth - box.width - 8));
    const top = Math.max(8, Math.min(y, window.innerHeight - box.height - 8));
    menu.current.style.left = `${left}px`;
    menu.current.style.top = `${top}px`;
  }, [x, y]);
  useLayoutEffect(() => {
    const onDown = (event) => {
      if (!menu.current?.contains(event.target)) onClose();
    };
    const onKey = (event) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('mousedown', onDown, true);
    window.addEventListener('blur', onClose);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('blur', onClose);
      window.removeEventListener('keydown', onKey);
    };
  }, [onClose]);
  return (
    <div class="ctx-menu" ref={menu} role="menu">
      {items.map((item, i) =>
        item === 'divider' ? (
          <div class="ctx-divider" key={`d${i}`} />
        ) : (
          <button
            type="button"
            key={item.label}
            role="menuitem"
            class={`ctx-item ${item.danger ? 'danger' : ''} ${item.disabled ? 'disabled' : ''}`}
            title={item.tooltip}
            aria-disabled={item.disabled ? 'true' : 'false'}
            onClick={() => {
              if (item.disabled) return;
              onClose();
              item.action?.();
            }}
          >
            <span>{item.label}</span>
            {item.hint && <kbd>{item.hint}</kbd>}
          </button>
        ),
      )}
    </div>
  );
}

// A bot's picture, or a coloured circle with the nickname's first character (or a robot).
export function BotAvatar({ bot, size }) {
  const circle = useRef(null);
  useLayoutEffect(() => {
    const el = circle.current;
    el.style.width = `${size}px`;
    el.style.height = `${size}px`;
    if (!bot?.avatar) {
      el.style.background = avatarColour(bot?.bot_id);
      el.style.fontSize = `${Math.round(size * 0.38)}px`;
    }
  }, [bot?.avatar, bot?.bot_id, size]);
  const nickname = String(bot?.nickname ?? '').trim();
  return (
    <span class="avatar" ref={circle} title={botName(bot)}>
      {bot?.avatar ? (
        <img src={imageUrl(bot.avatar)} alt="" referrerpolicy="no-referrer" />
      ) : nickname ? (
        Array.from(nickname)[0]
      ) : (
        <Icon name="robot" size={Math.round(size * 0.5)} />
      )}
    </span>
  );
}

function Runs({ runs, onLinkError }) {
  return runs.map((run, i) => {
    if (run.kind === 'code') return <code key={i}>{run.text}</code>;
    if (run.kind === 'bold') return <strong key={i}>{run.text}</strong>;
    if (run.kind === 'link') {
      return (
        <a
          key={i}
          href={run.url}
          rel="noopener noreferrer"
          onClick={(event) => {
            event.preventDefault();
            openExternal(run.url).catch((failure) => onLinkError?.(failure.message));
          }}
        >
          {run.text}
        </a>
      );
    }
    return run.text;
  });
}

// Usage notes: the Markdown subset of markdown.js drawn as elements.
export function Markdown({ source, onLinkError }) {
  return (
    <div class="md">
      {parseMarkdown(source).map((block, i) => {
        if (block.kind === 'list') {
          return (
            <ul key={i}>
              {block.items.map((runs, j) => (
                <li key={j}>
                  <Runs runs={runs} onLinkError={onLinkError} />
                </li>
              ))}
            </ul>
          );
        }
        if (block.kind === 'heading') {
          return (
            <h4 key={i}>
              <Runs runs={block.runs} onLinkError={onLinkError} />
            </h4>
          );
        }
        return (
          <p key={i}>
            <Runs runs={block.runs} onLinkError={onLinkError} />
          </p>
        );
      })}
    </div>
  );
}
