'use strict';
// index.d.ts and index.d.mts as TypeScript users meet them: test/types holds CommonJS and ES
// module code that must compile against the package by name, and lines that must not.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { root, runNode } = require('./support/addon.js');

test('the declarations type-check from CommonJS and ES modules', () => {
  const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
  const r = runNode([tsc, '-p', path.join(root, 'test', 'types', 'tsconfig.json')]);
  assert.equal(r.status, 0, `${r.stdout}${r.stderr}`);
});
