// Every npm package the lock files install accepts the Node.js and npm that scripts/bootstrap
// installs from Debian 12 (bookworm), so that a fresh `npm ci` there prints no engine warning.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const semver = require('semver');

// Debian 12's nodejs and npm packages.
const debian = { node: '18.20.4', npm: '9.2.0' };

for (const lock of ['../../frontend/package-lock.json', './package-lock.json']) {
  test(`${lock}: every package's engines accept Node ${debian.node} and npm ${debian.npm}`, () => {
    const { packages } = JSON.parse(readFileSync(new URL(lock, import.meta.url), 'utf8'));
    const refused = Object.entries(packages).flatMap(([name, p]) =>
      Object.entries(debian)
        .filter(
          ([engine, version]) =>
            p.engines?.[engine] && !semver.satisfies(version, p.engines[engine]),
        )
        .map(([engine]) => `${name}@${p.version}: ${engine} ${p.engines[engine]}`),
    );
    assert.ok(Object.keys(packages).length > 1, `${lock} lists no packages`);
    assert.deepEqual(refused, []);
  });
}
