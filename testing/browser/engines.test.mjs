// Every npm package the lock files install accepts the Node.js that scripts/bootstrap installs
// from Debian 12 (bookworm), so that a fresh `npm ci` there prints no engine warning.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const semver = require('semver');

// Debian 12's nodejs package.
const debianNode = '18.20.4';

for (const lock of ['../../frontend/package-lock.json', './package-lock.json']) {
  test(`${lock}: every package's engines accept Node ${debianNode}`, () => {
    const { packages } = JSON.parse(readFileSync(new URL(lock, import.meta.url), 'utf8'));
    const refused = Object.entries(packages)
      .filter(([, p]) => p.engines?.node && !semver.satisfies(debianNode, p.engines.node))
      .map(([name, p]) => `${name}@${p.version}: node ${p.engines.node}`);
    assert.ok(Object.keys(packages).length > 1, `${lock} lists no packages`);
    assert.deepEqual(refused, []);
  });
}
