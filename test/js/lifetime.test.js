'use strict';
// Instances, their frames and Buffers across garbage collection, each in a child process with
// --expose-gc: what a collected record leaves behind stays whole.

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { addonPath, fixture, runNode, skipWasm } = require('./support/addon.js');

const child = (name) => path.join(__dirname, 'support', name);

test('a Frame outlives its collected Gif, and Buffers outlive their frame', () => {
  const r = runNode(['--expose-gc', child('lifetime-child.js'), addonPath, fixture('anim-local-tables.gif')]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { gifCollected: true, frameCollected: true });
});

test('frames moved to another Gif keep their pixels after their source is collected', () => {
  const r = runNode(['--expose-gc', child('sustained-child.js'), 'across', addonPath, fixture('anim-local-tables.gif')]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(JSON.parse(r.stdout).frames, 5);
});

test('a Gif given a thousand Frames keeps every one of their blocks through collection', () => {
  // Frames from distinct files, each with its own block of codes, so that only the assignment
  // keeps the blocks alive once the sources are collected and their memory reused.
  const r = runNode(['--expose-gc', '-e', `
    const { writeGif } = require('./test/js/support/gif-writer.js');
    const { Decoder } = require(${JSON.stringify(addonPath)});
    const file = (i) => writeGif({ width: 4, height: 4, globalTable: [[0, 0, 0], [i & 255, 0, 0], [0, i >> 8, 0], [9, 9, 9]],
      frames: [{ indices: Array.from({ length: 16 }, (_, k) => (i + k) % 4) }] });
    const expected = [];
    const frames = [];
    for (let i = 0; i < 1000; i++) {
      const gif = Decoder.decodeBuffer(file(i));
      expected.push(gif.decodeFrames()[0].toString('hex'));
      frames.push(gif.frames[0]);
    }
    const target = Decoder.decodeBuffer(file(0));
    target.frames = frames;
    frames.length = 0;
    (async () => {
      for (let i = 0; i < 6; i++) { gc(); await new Promise((r) => setImmediate(r)); }
      const junk = [];
      for (let i = 0; i < 4000; i++) junk.push(Buffer.alloc(1024, 0x5a));
      const got = target.decodeFrames().map((b) => b.toString('hex'));
      console.log(JSON.stringify({ same: got.every((h, i) => h === expected[i]), count: got.length }));
    })();
  `]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { same: true, count: 1000 });
});

// The arrays that keep a Gif's blocks alive are filled by defining their elements: a setter a
// script puts on Array.prototype never sees a block, so it can neither take nor detach one.
for (const how of ['decodeBuffer', 'gif.frames = frames']) {
  test(`a setter on Array.prototype cannot take a block (${how})`, { skip: skipWasm.emnapi }, () => {
    const r = runNode(['--expose-gc', '-e', `
      const { Decoder } = require(${JSON.stringify(addonPath)});
      const file = require('node:fs').readFileSync(${JSON.stringify(fixture('anim-local-tables.gif'))});
      const expected = Decoder.decodeBuffer(file).decodeFrames().map((b) => b.toString('hex'));
      const frames = Decoder.decodeBuffer(file).frames;
      const taken = new Set();  // not an array: storing into one would call the setter again
      Object.defineProperty(Array.prototype, 0, { configurable: true, set(v) { taken.add(v); } });
      const gif = Decoder.decodeBuffer(file);
      if (${JSON.stringify(how)} !== 'decodeBuffer') gif.frames = frames;
      delete Array.prototype[0];
      for (const block of taken) {
        if (block && block.buffer instanceof ArrayBuffer) structuredClone(block.buffer, { transfer: [block.buffer] });
      }
      gc();
      const got = gif.decodeFrames().map((b) => b.toString('hex'));
      console.log(JSON.stringify({ taken: [...taken].filter((v) => v && v.buffer).length, same: got.every((h, i) => h === expected[i]) }));
    `]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { taken: 0, same: true });
  });
}
