'use strict';
// Worker threads decoding at the same time as the main thread, and workers that end while they
// decode: in a child process with --expose-gc.

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { addon, addonPath, fixtureDir, runNode } = require('./support/addon.js');

test('4 workers x 1,000 decodes agree with the main thread; 20 terminated workers leak nothing', () => {
  const r = runNode([
    '--expose-gc',
    path.join(__dirname, 'support', 'stress-child.js'),
    addonPath,
    fixtureDir,
  ], { timeout: 600_000 });
  assert.equal(r.status, 0, r.stderr);
  const { main, results, terminated, after, live } = JSON.parse(r.stdout);
  assert.equal(main.mismatches, 0);
  assert.equal(Object.keys(main.digests).length, 6);
  assert.equal(results.length, 4);
  for (const result of results) {
    assert.equal(result.mismatches, 0);
    assert.deepEqual(result.digests, main.digests);
  }
  assert.equal(terminated, 20);
  assert.deepEqual(after.digests, main.digests, 'the main thread decodes as before');
  // Instances held by every worker at its end, and all of the main thread's, are freed.
  if (typeof addon.liveRecords === 'function') assert.equal(live, 0);
});
