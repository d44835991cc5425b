// What a page shows in place of data it could not load: that the load failed, the failure's own
// text and a way to try again. A page never shows its empty state for data it could not read.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Button, Icon } from './widgets.jsx';

// `reason`: the failure's text; `hint` (optional): what the operator can do besides retrying;
// `onRetry`: loads again (its promise may reject: the load itself records why).
export function LoadFailed({ title = '数据加载失败', reason, hint, onRetry }) {
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  const retry = async () => {
    setBusy(true);
    try {
      await onRetry();
    } catch {
      // the page shows the new failure's text
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return (
    <div class="empty load-failed" role="alert">
      <Icon name="warn" size={40} />
      <p class="empty-title">{title}</p>
      {reason && <p class="load-failed-reason">{reason}</p>}
      {hint && <p class="empty-sub">{hint}</p>}
      <Button icon="refresh" busy={busy} disabled={busy} onClick={retry}>
        重试
      </Button>
    </div>
  );
}
