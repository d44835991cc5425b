// Text from outside the console (message contents, nicknames, app and store names, authors) as
// it may be shown: control and bidirectional formatting characters written as visible escapes,
// as the text log writes them, and each piece isolated so that it cannot reorder what surrounds
// it.

// C0 controls, DEL, C1 controls, the Arabic letter mark, the left-to-right and right-to-left
// marks, the embeddings, overrides and their pop, and the isolates.
// eslint-disable-next-line no-control-regex -- finding control characters is the point
const controls = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;
const named = { '\t': '\\t', '\n': '\\n', '\r': '\\r', '\0': '\\0' };
// Line feeds, carriage returns and tabs: kept in text shown with its line breaks.
const layout = new Set(['\n', '\r', '\t']);

// The text with each such character as "\t", "\n", "\r", "\0" or "\u{hex}"; with `lines`
// (text shown with its line breaks, such as a description), line feeds, carriage returns and
// tabs are kept as they are.
export function escapeControls(value, { lines = false } = {}) {
  const text = typeof value === 'string' ? value : value == null ? '' : String(value);
  return text.replace(controls, (c) =>
    lines && layout.has(c) ? c : (named[c] ?? `\\u{${c.codePointAt(0).toString(16)}}`),
  );
}

// Outside text in an element of its own, isolated from the text around it (`class` adds to
// the element's class; `lines` keeps its line breaks, see escapeControls).
export function OutsideText({ text, class: extra, title, lines = false }) {
  const classes = ['outside-text', lines && 'outside-lines', extra].filter(Boolean).join(' ');
  return (
    <bdi class={classes} title={title}>
      {escapeControls(text, { lines })}
    </bdi>
  );
}
