// The frame both pages show for now: the product, the outcome of the framework's start-up
// ("fw-ready" or "fw-error") and the framework version from the overview.
import { useEffect, useState } from 'preact/hooks';
import { apiRequest, errorText, isDesktop, isStarting, listen } from './shell.js';
import logo from './logo.png';

export function useFrameworkStatus() {
  const [status, setStatus] = useState({ word: isDesktop ? 'starting' : 'no-shell', detail: '' });
  const [version, setVersion] = useState('');

  useEffect(() => {
    if (!isDesktop) return undefined;
    let ended = false;
    const stops = [];
    const keep = (stop) => (ended ? stop() : stops.push(stop));

    const loadOverview = async () => {
      try {
        const overview = await apiRequest('GET', '/api/overview');
        if (ended) return;
        setVersion(String(overview.framework_version ?? ''));
        setStatus({ word: 'fw-ready', detail: '' });
      } catch (failure) {
        if (ended || isStarting(failure)) return;
        setStatus((s) => (s.word === 'fw-error' ? s : { word: 'request-failed', detail: errorText(failure) }));
      }
    };

    listen('fw-ready', loadOverview).then(keep);
    listen('fw-error', (payload) => {
      if (!ended) setStatus({ word: 'fw-error', detail: String(payload ?? '') });
    }).then(keep);
    loadOverview();

    return () => {
      ended = true;
      stops.splice(0).forEach((stop) => stop());
    };
  }, []);

  return { status, version };
}

const statusLabels = {
  'starting': '框架启动中…',
  'no-shell': '未由程序打开',
};

export function StatusLine({ status, version }) {
  return (
    <p class="status-line">
      <span id="fw-status" class={`status status-${status.word}`}>
        {statusLabels[status.word] ?? status.word}
      </span>
      {version && <span id="fw-version" class="version">{version}</span>}
      {status.detail && <span id="fw-detail" class="detail">{status.detail}</span>}
    </p>
  );
}

export function Logo({ size }) {
  return <img class={`logo logo-${size}`} src={logo} alt="" />;
}
