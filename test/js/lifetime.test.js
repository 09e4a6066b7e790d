'use strict';
// Instances and Buffers across garbage collection and threads, each in a child process: one run
// with --expose-gc, one with worker threads.

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { addonPath, fixture, runNode } = require('./support/addon.js');

const child = (name) => path.join(__dirname, 'support', name);

test('a Frame outlives its collected Gif, and Buffers outlive their frame', () => {
  const r = runNode(['--expose-gc', child('lifetime-child.js'), addonPath, fixture('anim-local-tables.gif')]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { gifCollected: true, frameCollected: true });
});

test('workers load classes of their own and decode while the main thread does', () => {
  const file = fixture('anim-plain.gif');
  const r = runNode([child('worker-child.js'), addonPath, file]);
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
