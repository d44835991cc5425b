// The frame's own views around the pages: the title bar with the window controls, the
// navigation rail, the start-up splash, the access-token gate of a browser tab, the toasts and
// the items of the global context menu.
import { useEffect, useState } from 'preact/hooks';
import { pageList, pageTitle } from './pages/index.jsx';
import { apiRequest, hasWindows, saveWebToken, windowCall } from './shell.js';
import { Button, Icon } from './widgets.jsx';

export function isTextField(target) {
  return (
    target instanceof HTMLTextAreaElement ||
    (target instanceof HTMLInputElement &&
      /^(text|search|url|email|tel|number|password)?$/.test(target.type))
  );
}

// `menu`: {target, clipboard}, the clipboard's text once read (null before).
export function menuItems({ target, clipboard }, refreshAll) {
  if (isTextField(target)) {
    const selected = (target.selectionEnd ?? 0) > (target.selectionStart ?? 0);
    return [
      {
        label: '剪切',
        hint: 'Ctrl+X',
        disabled: !selected,
        action: () => document.execCommand('cut'),
      },
      {
        label: '复制',
        hint: 'Ctrl+C',
        disabled: !selected,
        action: () => document.execCommand('copy'),
      },
      {
        label: '粘贴',
        hint: 'Ctrl+V',
        disabled: clipboard === null,
        action: () => {
          target.focus();
          target.setRangeText(
            clipboard,
            target.selectionStart ?? 0,
            target.selectionEnd ?? 0,
            'end',
          );
          target.dispatchEvent(new Event('input', { bubbles: true }));
        },
      },
      'divider',
      { label: '全选', action: () => target.select() },
    ];
  }
  const selection = String(window.getSelection?.() ?? '');
  return [
    {
      label: '复制',
      hint: 'Ctrl+C',
      disabled: !selection,
      action: () => document.execCommand('copy'),
    },
    { label: '刷新数据', action: () => refreshAll() },
    'divider',
    { label: '重新加载界面', hint: 'Ctrl+R', action: () => window.location.reload() },
  ];
}

export function TitleBar({ page, online, panelLocked, overview, scheme, saveSettings }) {
  const [maximized, setMaximized] = useState(false);
  let chip;
  if (panelLocked) chip = ['warn', '待解锁'];
  else if (online === true) chip = ['ok', '运行中'];
  else if (online === false) chip = ['danger', '异常'];
  else chip = ['idle', '启动中'];
  return (
    <header class="title-bar">
      <div class="tb-left">
        <span class="brand">VelkorBot</span>
        <span class="tb-sep">/</span>
        <span class="tb-page">{pageTitle(page)}</span>
      </div>
      <div
        class="tb-drag"
        data-shell-drag-region=""
        onMouseDown={() => windowCall('start_dragging').catch(() => {})}
      />
      <div class="tb-right">
        <span class="conn-chip" title={panelLocked ? '需要访问令牌' : '框架运行状态'}>
          <span class={`dot dot-${chip[0]}`} />
          <span class="conn-word">{chip[1]}</span>
          {overview && (
            <span class="conn-version">v{String(overview.framework_version ?? '')}</span>
          )}
        </span>
        <button
          type="button"
          class="tb-btn theme-btn"
          title={scheme === 'dark' ? '切换浅色' : '切换深色'}
          aria-label={scheme === 'dark' ? '切换浅色' : '切换深色'}
          onClick={() => saveSettings({ theme: scheme === 'dark' ? 'light' : 'dark' })}
        >
          <Icon name={scheme === 'dark' ? 'sun' : 'moon'} size={16} />
        </button>
        {hasWindows && (
          <>
            <button
              type="button"
              class="tb-btn"
              title="最小化"
              aria-label="最小化"
              onClick={() => windowCall('minimize').catch(() => {})}
            >
              <Icon name="min" size={14} />
            </button>
            <button
              type="button"
              class="tb-btn"
              title={maximized ? '还原' : '最大化'}
              aria-label={maximized ? '还原' : '最大化'}
              onClick={async () => {
                try {
                  await windowCall('toggle_maximize');
                  setMaximized(Boolean(await windowCall('is_maximized')));
                } catch {
                  // the window keeps what it shows
                }
              }}
            >
              <Icon name="max" size={14} />
            </button>
            <button
              type="button"
              class="tb-btn tb-close"
              title="关闭"
              aria-label="关闭"
              onClick={() => windowCall('close').catch(() => {})}
            >
              <Icon name="close" size={14} />
            </button>
          </>
        )}
      </div>
    </header>
  );
}

export function Rail({ page, setPage, overview }) {
  const botRunning = (overview?.bots ?? []).some((b) => b.state === 'running');
  const appRunning = (overview?.apps ?? []).some((a) => a.state === 'running');
  const button = (p) => (
    <button
      type="button"
      key={p.id}
      class={`rail-btn ${p.id === page ? 'active' : ''}`}
      title={p.title}
      aria-label={p.title}
      data-page={p.id}
      onClick={() => setPage(p.id)}
    >
      <Icon name={p.id} />
      <span class="rail-label">{p.title}</span>
      {((p.id === 'bots' && botRunning) || (p.id === 'apps' && appRunning)) && (
        <span class="live-dot" />
      )}
    </button>
  );
  return (
    <nav class="rail">
      <div class="rail-upper">{pageList.filter((p) => p.rail === 'upper').map(button)}</div>
      <div class="rail-foot">{pageList.filter((p) => p.rail === 'foot').map(button)}</div>
    </nav>
  );
}

export function Splash({ error }) {
  return (
    <div class="splash">
      <div class="splash-mark">V</div>
      <div class="splash-name">VelkorBot</div>
      <div class="splash-text">正在初始化...</div>
      {error && <div class="splash-error">{error}</div>}
    </div>
  );
}

export function Toasts({ toasts }) {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} data-toast-id={t.id}>
          {t.text}
        </div>
      ))}
    </div>
  );
}

// Browser mode: the server wants an access token.
export function TokenGate() {
  const [issued, setIssued] = useState(null);
  const [entry, setEntry] = useState('');
  const [remember, setRemember] = useState(true);
  const [message, setMessage] = useState('');
  useEffect(() => {
    let ended = false;
    apiRequest('GET', '/api/panel/bootstrap')
      .then((reply) => {
        if (!ended && reply && typeof reply.token === 'string' && reply.token)
          setIssued(reply.token);
      })
      .catch(() => {});
    return () => {
      ended = true;
    };
  }, []);
  const save = () => {
    const token = (issued ?? entry).trim();
    if (!token) {
      setMessage('请粘贴容器日志里的访问令牌');
      return;
    }
    saveWebToken(token, remember);
    window.location.reload();
  };
  return (
    <div class="token-gate">
      <h2>{issued ? '保存访问令牌' : '输入访问令牌'}</h2>
      {issued ? (
        <input class="input token-input" readOnly value={issued} />
      ) : (
        <input
          class="input token-input"
          type="password"
          autocomplete="off"
          value={entry}
          onInput={(e) => setEntry(e.currentTarget.value)}
        />
      )}
      <label class="check">
        <input
          type="checkbox"
          checked={remember}
          onChange={(e) => setRemember(e.currentTarget.checked)}
        />
        记住本机（写入浏览器 localStorage，仅此设备）
      </label>
      {message && <p class="gate-message">{message}</p>}
      <Button kind="primary" onClick={save}>
        {issued ? '保存访问令牌' : '输入访问令牌'}
      </Button>
    </div>
  );
}
