'use strict';
// Worker threads decoding at the same time as the main thread, and workers that end while they
// decode: each in a child process.

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { addon, addonPath, fixtureDir, fixture, runNode } = require('./support/addon.js');

test('workers load classes of their own and decode while the main thread does', () => {
  const file = fixture('anim-plain.gif');
  const r = runNode([path.join(__dirname, 'support', 'worker-child.js'), addonPath, file]);
  assert.equal(r.status, 0, r.stderr);
  const { results, mainPixels, frames } = JSON.parse(r.stdout);
  // anim-plain.gif: 3 frames of 60 x 60, each rendered twice per decode.
  const perDecode = 3 * 60 * 60 * 4 * 2;
  assert.equal(frames, 3);
  assert.equal(mainPixels, 40 * perDecode);
  assert.deepEqual(results, [
    { frames: 3, pixels: 40 * perDecode, held: 3 },
    { frames: 3, pixels: 40 * perDecode, held: 3 },
  ]);
});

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
