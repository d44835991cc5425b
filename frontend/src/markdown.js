// Usage notes in a small Markdown subset, parsed into plain blocks that the pages turn into
// elements (never into HTML text):
//   "- item" lines form a list; "## " and "### " lines are headings; other non-empty lines are
//   paragraphs; inside them `code`, **bold** and [text](link) runs.
// A link keeps its address only when it is http(s) or mailto; any other link is plain text.

const linkSchemes = ['https://', 'http://', 'mailto:'];

function safeLink(url) {
  return linkSchemes.some((scheme) => url.startsWith(scheme)) ? url : null;
}

// Runs of one line: {kind: 'text' | 'code' | 'bold', text} or {kind: 'link', text, url}.
export function parseInline(line) {
  const runs = [];
  const pattern = /`([^`]+)`|\*\*(.+?)\*\*|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let last = 0;
  for (let m = pattern.exec(line); m; m = pattern.exec(line)) {
    if (m.index > last) runs.push({ kind: 'text', text: line.slice(last, m.index) });
    if (m[1] !== undefined) runs.push({ kind: 'code', text: m[1] });
    else if (m[2] !== undefined) runs.push({ kind: 'bold', text: m[2] });
    else {
      const url = safeLink(m[4]);
      runs.push(url ? { kind: 'link', text: m[3], url } : { kind: 'text', text: m[0] });
    }
    last = pattern.lastIndex;
  }
  if (last < line.length) runs.push({ kind: 'text', text: line.slice(last) });
  return runs;
}

// Blocks: {kind: 'list', items: [runs...]}, {kind: 'heading', runs}, {kind: 'paragraph', runs}.
export function parseMarkdown(source) {
  const blocks = [];
  let list = null;
  for (const raw of String(source ?? '').split(/\r?\n/)) {
    const line = raw.replace(/[ \t]+$/, '');
    if (line.startsWith('- ')) {
      if (!list) {
        list = { kind: 'list', items: [] };
        blocks.push(list);
      }
      list.items.push(parseInline(line.slice(2).trim()));
      continue;
    }
    list = null;
    if (line === '') continue;
    const heading = /^#{2,3} +(.*)$/.exec(line);
    if (heading && (line.startsWith('## ') || line.startsWith('### '))) {
      blocks.push({ kind: 'heading', runs: parseInline(heading[1]) });
    } else {
      blocks.push({ kind: 'paragraph', runs: parseInline(line) });
    }
  }
  return blocks;
}
