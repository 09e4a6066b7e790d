'use strict';
// Native records are freed once their instances are collected: counted through liveRecords(),
// which test builds (build.js --tests) export. Each run is a child with --expose-gc.

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { addon, addonPath, root, runNode } = require('./support/addon.js');

const hooked = typeof addon.liveRecords === 'function';
const skip = !hooked && !process.env.CI && 'addon built without test hooks (build.js --tests)';

test('10,000 decodes of valid and throwing inputs leave no live record and no growth', { skip }, () => {
  assert.ok(hooked, 'CI builds the addon with test hooks');
  const r = runNode([
    '--expose-gc',
    path.join(__dirname, 'support', 'leak-child.js'),
    addonPath,
    path.join(root, 'test', 'fixtures'),
    '10000',
  ], { timeout: 600_000 });
  assert.equal(r.status, 0, r.stderr);
  const f = JSON.parse(r.stdout);
  assert.equal(f.decoded + f.threw, 10000);
  assert.equal(f.threw, 4000, 'two in five inputs throw');
  assert.equal(f.liveAfterWarmUp, 0);
  assert.equal(f.live, 0);
  // Under AddressSanitizer freed memory waits in its quarantine, resident on purpose; there the
  // live-record count and LeakSanitizer stand for this figure.
  if (!/asan/.test(process.env.LD_PRELOAD ?? '')) {
    assert.ok(f.growth < 10 << 20, `resident memory grew by ${f.growth} bytes`);
  }
});
