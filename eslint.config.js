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
    // Tests start node through support/node-command.js, which an emulated run points at its
    // emulator (GIF_TEST_NODE): process.execPath there is the foreign node, which this system
    // cannot start.
    files: ['test/**/*.js'],
    ignores: ['test/js/support/node-command.js', 'test/run-js.js'],
    rules: {
      'no-restricted-properties': ['error', {
        object: 'process',
        property: 'execPath',
        message: 'start node through nodeCommand()/nodeArgv() of test/js/support/node-command.js',
      }],
    },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module', globals: globals.node },
  },
];
