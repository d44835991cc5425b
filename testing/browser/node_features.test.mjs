// The lint refuses, in every file that Node runs (the browser tests, the pages' configurations),
// what the Node.js that scripts/bootstrap installs from Debian 12 lacks, as `engines.node` of
// the folder's package.json names it.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { ESLint } = require('eslint');

const folders = {
  browserTests: fileURLToPath(new URL('.', import.meta.url)),
  frontend: fileURLToPath(new URL('../../frontend/', import.meta.url)),
};

test('a Node feature newer than engines.node is a lint finding', async () => {
  const cases = [
    // [folder, file name, source, rules that report it]
    [
      'browserTests',
      'fixture.test.mjs',
      "export const dir = import.meta.dirname + '/x';\n",
      ['n/no-unsupported-features/node-builtins'],
    ],
    [
      'frontend',
      'fixture.config.js',
      "export const file = import.meta.filename + '/x';\n",
      ['n/no-unsupported-features/node-builtins'],
    ],
    [
      'browserTests',
      'fixture.mjs',
      "import { glob } from 'node:fs/promises';\nexport const found = glob('*');\n",
      ['n/no-unsupported-features/node-builtins'],
    ],
    [
      'browserTests',
      'fixture.mjs',
      "import { fileURLToPath } from 'node:url';\n" +
        "export const dir = fileURLToPath(new URL('.', import.meta.url));\n",
      [],
    ],
  ];
  for (const [folder, name, source, expected] of cases) {
    const eslint = new ESLint({ cwd: folders[folder] });
    const [result] = await eslint.lintText(source, { filePath: folders[folder] + name });
    const rules = result.messages.map((m) => m.ruleId ?? m.message);
    assert.deepEqual(rules, expected, `${folder}/${name}: ${JSON.stringify(result.messages)}`);
  }
});
