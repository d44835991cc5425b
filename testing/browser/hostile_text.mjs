// Outside texts that try to reorder or hide what the pages show around them, each with the text
// the pages show for it: control and bidirectional formatting characters written as the text
// log writes them; and the text shown where line breaks are kept (descriptions), which keeps
// line feeds, carriage returns and tabs as they are.
import assert from 'node:assert/strict';

export const hostileTexts = [
  ['hello\u202eevil txt.exe', 'hello\\u{202e}evil txt.exe'],
  ['\u202dforced ltr\u202c', '\\u{202d}forced ltr\\u{202c}'],
  ['a\u2066b\u2067c\u2068d\u2069', 'a\\u{2066}b\\u{2067}c\\u{2068}d\\u{2069}'],
  ['\u200fmarks\u200e\u061c', '\\u{200f}marks\\u{200e}\\u{61c}'],
  ['\u202aembed\u202b', '\\u{202a}embed\\u{202b}'],
  ['line\nbreak\ttab\rret\0nul', 'line\\nbreak\\ttab\\rret\\0nul', 'line\nbreak\ttab\rret\\0nul'],
  ['bell\u0007del\u007fc1\u0085\u009b', 'bell\\u{7}del\\u{7f}c1\\u{85}\\u{9b}'],
  ['普通名字 plain', '普通名字 plain'],
].map(([text, shown, withLines = shown]) => [text, shown, withLines]);

// Every outside text inside `scope` (a locator) is isolated from its surroundings, and no control
// or bidirectional formatting character reaches the page's text there.
export async function assertIsolated(scope, what) {
  const seen = await scope.evaluateAll((elements) =>
    elements.flatMap((root) =>
      [...root.querySelectorAll('.outside-text')].map((el) => ({
        bidi: getComputedStyle(el).unicodeBidi,
        text: el.textContent,
        lines: el.classList.contains('outside-lines'),
      })),
    ),
  );
  assert.ok(seen.length > 0, `${what}: no outside text found`);
  for (const { bidi, text, lines } of seen) {
    assert.equal(bidi, 'isolate', `${what}: ${JSON.stringify(text)} is shown with ${bidi}`);
    assert.doesNotMatch(
      lines ? text.replace(/[\n\r\t]/gu, ' ') : text,
      // eslint-disable-next-line no-control-regex -- the characters that must not be shown
      /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u,
      `${what}: ${JSON.stringify(text)}`,
    );
  }
}
