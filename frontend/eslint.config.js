// Lint rules for the console pages (run by scripts/test before the build): the recommended set
// and JSX for every script below frontend/, browser globals for the pages, Node's as well for
// the scripts outside src/, and for the files Node runs (the configurations here and the browser
// tests, whose lint uses this file too) the Node features that the Node of a fresh Debian 12 has,
// as `engines.node` of the nearest package.json names it.
import js from '@eslint/js';
import nodePlugin from 'eslint-plugin-n';
import globals from 'globals';

// A name used only as a JSX element (`<Card />`, `<ui.Card />`) counts as used, so that
// no-unused-vars sees the components a page renders.
const jsxNames = {
  rules: {
    'uses-vars': {
      meta: { type: 'problem', schema: [] },
      create(context) {
        return {
          JSXOpeningElement(node) {
            let name = node.name;
            while (name.type === 'JSXMemberExpression') name = name.object;
            if (name.type === 'JSXIdentifier')
              context.sourceCode.markVariableAsUsed(name.name, node);
          },
        };
      },
    },
  },
};

export default [
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  {
    files: ['**/*.{js,jsx,mjs}'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      parserOptions: { ecmaFeatures: { jsx: true } },
      globals: { ...globals.browser },
    },
    plugins: { jsx: jsxNames },
    rules: {
      'jsx/uses-vars': 'error',
      'no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', caughtErrors: 'none', ignoreRestSiblings: true },
      ],
    },
  },
  {
    // Scripts outside src/ (the build's configuration, helper programs) may also run under Node.
    files: ['**/*.{js,mjs}'],
    ignores: ['src/**'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    // The files Node runs: the configurations beside this file and the browser tests (the files
    // of the folder whose lint runs, not those below it). A module, global, `import.meta` member
    // or language feature that the Node of `engines.node` lacks is a finding; one it has as
    // experimental is not. The browser's globals named here are those of the functions the
    // browser tests hand to the pages, which run in the browser; node:test's `describe`, which
    // Node has had since 18.6, is recorded by the rule only from its stable release on.
    files: ['*.{js,mjs}'],
    plugins: { n: nodePlugin },
    rules: {
      'n/no-unsupported-features/node-builtins': [
        'error',
        {
          allowExperimental: true,
          ignores: [
            'CustomEvent',
            'EventSource',
            'PerformanceObserver',
            'Storage',
            'localStorage',
            'navigator',
            'sessionStorage',
            'test.describe',
          ],
        },
      ],
      'n/no-unsupported-features/es-builtins': 'error',
      'n/no-unsupported-features/es-syntax': 'error',
    },
  },
  {
    // The shell's page interface: plain scripts joined into one (bridge.js, then a transport).
    files: ['bridge/**/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: { ...globals.browser },
    },
  },
];
