'use strict';
// ESLint: the recommended rules of @eslint/js, with Node's globals. `npm run lint` names the
// folders it covers; the TypeScript declarations and test/types/ are checked by tsc instead
// (test/js/types.test.js).

const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build*/**', 'node_modules/**', 'prebuilds/**', 'bench/data/**', 'fuzz/findings/**', 'out/**'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'commonjs', globals: globals.node },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module', globals: globals.node },
  },
];
