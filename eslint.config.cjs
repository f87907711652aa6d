// The JavaScript's lint (make format-check; make format fixes what it can):
// ESLint's recommended rules, which find faults rather than style. The
// layout is Prettier's (.prettierrc.json). The packages come from the web
// packages' node_modules, through NODE_PATH.
'use strict';

const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      eqeqeq: 'error',
      'no-implicit-globals': 'error',
      'no-var': 'error',
      'prefer-const': 'error',
    },
  },
  // The dashboard's script runs in the browser, as ES modules. Its pages are
  // imported by name into main.js, where a local of the same name would
  // hide one.
  {
    files: ['web/src/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
    rules: { 'no-shadow': 'error' },
  },
  // The build script, the browser test and the benchmark run in Node.js.
  {
    files: ['**/*.cjs'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
  // Code the browser test and the benchmark send into the page.
  {
    files: ['tests/browser/**/*.cjs', 'bench/**/*.cjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
