// The store page's figures and lists: counts, sizes and dates as shown, the pager's items and
// the usable entries of a catalogue page.
import { formatDay } from '../../format.js';

export function formatCount(value) {
  const n = Number(value) || 0;
  if (n >= 10000) return `${(n / 10000).toFixed(1)}w`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
  if (n >= 1024) return `${(n / 1024).toFixed(0)} KB`;
  return `${n} B`;
}

export function formatDate(seconds) {
  const n = Number(seconds);
  if (!n) return '—';
  return formatDay(n * 1000);
}

// Page numbers and gaps ('…') for page p of n.
export function pagerItems(p, n) {
  if (n <= 7) return Array.from({ length: n }, (_, i) => i + 1);
  const items = [1];
  const from = Math.max(2, p - 1);
  const to = Math.min(n - 1, p + 1);
  if (from > 2) items.push('…');
  for (let i = from; i <= to; i += 1) items.push(i);
  if (to < n - 1) items.push('…');
  items.push(n);
  return items;
}

// The app entries of a catalogue page: its `apps` list without the elements that are not
// objects; none when the list is missing or not a list.
export function catalogueApps(catalogue) {
  if (!Array.isArray(catalogue?.apps)) return [];
  return catalogue.apps.filter(
    (entry) => entry && typeof entry === 'object' && !Array.isArray(entry),
  );
}
