// Lint rules for the console pages (run by scripts/test before the build): the recommended set
// and JSX for every script below frontend/, browser globals for the pages, Node's as well for
// the scripts outside src/.
import js from '@eslint/js';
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
    // The shell's page interface: plain scripts joined into one (bridge.js, then a transport).
    files: ['bridge/**/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: { ...globals.browser },
    },
  },
];
