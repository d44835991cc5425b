import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { appName, bridgeAnswer, withPanelBridge } from '../../apps.js';
import { apiRequest, closePanelDocument, openPanelDocument } from '../../shell.js';
import { Button, Spinner } from '../../widgets.jsx';
import { LoadedAppIcon } from './loaded_app_icon.jsx';

// The app's own settings page in a sandboxed frame (scripts only: no same-origin access, no
// forms, pop-ups or top navigation). Calls from that frame's window, and from no other, go to
// this app's UI actions; answers go back to that frame only.
export function PanelWindow({ app, onClose }) {
  const [mode, setMode] = useState('normal');
  const [doc, setDoc] = useState(null); // {url, blob}
  const [error, setError] = useState('');
  const frame = useRef(null);

  useEffect(() => {
    let closed = false;
    let opened = null;
    (async () => {
      try {
        const reply = await apiRequest('GET', `/api/apps/ui?name=${encodeURIComponent(app.name)}`);
        if (closed) return;
        if (!reply?.ok || typeof reply.html !== 'string') {
          setError(reply?.detail || '面板加载失败');
          return;
        }
        opened = await openPanelDocument(withPanelBridge(reply.html));
        if (closed) closePanelDocument(opened);
        else setDoc(opened);
      } catch (failure) {
        if (!closed) setError(failure?.message ?? String(failure));
      }
    })();

    const onMessage = async (event) => {
      const target = frame.current?.contentWindow;
      if (!target || event.source !== target) return;
      const m = event.data;
      if (!m || typeof m !== 'object' || m.ns !== 'velkor-ui' || typeof m.id !== 'number') return;
      if (typeof m.action !== 'string' || m.action === '') return;
      let answer;
      try {
        const reply = await apiRequest('POST', '/api/apps/ui-call', {
          app: app.name,
          action: m.action,
          data: m.data === undefined ? {} : m.data,
        });
        answer = bridgeAnswer(m.id, reply);
      } catch (failure) {
        answer = { id: m.id, ok: false, error: failure?.message ?? String(failure) };
      }
      if (closed) return;
      target.postMessage({ ns: 'velkor-ui', ...answer }, '*');
    };
    window.addEventListener('message', onMessage);
    return () => {
      closed = true;
      window.removeEventListener('message', onMessage);
      closePanelDocument(opened);
    };
  }, [app.name]);

  // Before paint, like the dialogs' own: an Escape right after the window shows is not missed.
  useLayoutEffect(() => {
    const onKey = (event) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const minimised = mode === 'min';
  return (
    <div
      class={`panel-mask panel-${mode}`}
      onMouseDown={(event) => {
        if (!minimised && event.target === event.currentTarget) onClose();
      }}
    >
      <div class="panel-window" role="dialog" aria-label={`${appName(app)} · 设置`}>
        <header
          class="panel-window-head"
          title={minimised ? '双击还原窗口' : undefined}
          onDblClick={() => minimised && setMode('normal')}
        >
          <LoadedAppIcon app={app} size={26} />
          <strong>
            {appName(app)} · 设置{minimised && '（已最小化）'}
          </strong>
          {!minimised && <span class="hint">面板内容由应用提供（沙箱隔离）</span>}
          <span class="foot-gap" />
          {minimised ? (
            <Button size="small" title="还原窗口" onClick={() => setMode('normal')}>
              ❐ 还原
            </Button>
          ) : (
            <>
              <Button
                size="small"
                title="最小化为右下角悬浮条（编辑内容保留）"
                onClick={() => setMode('min')}
              >
                — 最小化
              </Button>
              {mode === 'max' ? (
                <Button size="small" title="还原窗口" onClick={() => setMode('normal')}>
                  ❐ 还原
                </Button>
              ) : (
                <Button
                  size="small"
                  icon="expand"
                  title="最大化窗口"
                  onClick={() => setMode('max')}
                >
                  最大化
                </Button>
              )}
            </>
          )}
          <Button size="small" onClick={onClose}>
            关闭
          </Button>
        </header>
        <div class="panel-window-body">
          {error ? (
            <p class="panel-error">{error}</p>
          ) : doc ? (
            <iframe
              ref={frame}
              class="panel-frame"
              title={`${app.name} 设置面板`}
              sandbox="allow-scripts"
              src={doc.url}
            />
          ) : (
            <p class="panel-loading">
              <Spinner /> 面板加载中…
            </p>
          )}
        </div>
      </div>
    </div>
  );
}
