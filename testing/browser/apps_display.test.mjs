// What the apps page derives from an app entry on its own: the icon hue of a nameless icon, the
// bridge's place in a panel page, the icon file checks and the uptime text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  iconRefusal,
  nameHue,
  panelBridgeScript,
  withPanelBridge,
} from '../../frontend/src/apps.js';

test('the icon hue hashes the trimmed name by UTF-16 code units in unsigned 32 bits', () => {
  assert.equal(nameHue(''), 0);
  assert.equal(nameHue('  a '), 97);
  assert.equal(nameHue('ab'), (97 * 31 + 98) % 360);
  // Long names wrap at 2^32 instead of losing precision.
  let hash = 0;
  for (const ch of 'a-very-long-application-name')
    hash = Number((BigInt(hash) * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n);
  assert.equal(nameHue('a-very-long-application-name'), hash % 360);
  // A character outside the BMP counts with its first code unit only.
  assert.equal(nameHue('😀'), '😀'.charCodeAt(0) % 360);
});

test('the bridge goes right before the first </head> in any case, else at the end', () => {
  assert.equal(
    withPanelBridge('<HEAD><title>t</title></Head><body></body></head>'),
    `<HEAD><title>t</title>${panelBridgeScript}</Head><body></body></head>`,
  );
  assert.equal(withPanelBridge('<p>no head</p>'), `<p>no head</p>${panelBridgeScript}`);
});

test('icon files: at most 512 KB, and only the image extensions, in any case', () => {
  const cases = [
    [{ name: 'a.PNG', size: 524_288 }, ''],
    [{ name: 'a.svg', size: 524_289 }, '图标超过 512KB 上限'],
    [{ name: 'a.jpeg', size: 1 }, ''],
    [{ name: 'a.png.exe', size: 1 }, '仅支持 png/jpg/gif/webp/svg 图片'],
    [{ name: 'png', size: 1 }, '仅支持 png/jpg/gif/webp/svg 图片'],
  ];
  for (const [file, refusal] of cases) assert.equal(iconRefusal(file), refusal, file.name);
});
