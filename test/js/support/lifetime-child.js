'use strict';
// Run with --expose-gc by lifetime.test.js: a Frame outlives its collected Gif, and Buffers
// outlive the records they were rendered from. Prints one JSON line of findings.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');

const [addonPath, file] = process.argv.slice(2);
const { Decoder, Frame } = require(addonPath);

const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const tick = () => new Promise((resolve) => setImmediate(resolve));

async function collectUntil(done) {
  for (let i = 0; i < 50 && !done(); i++) {
    globalThis.gc();
    await tick();
  }
  return done();
}

async function main() {
  const collected = new Set();
  const registry = new FinalizationRegistry((name) => collected.add(name));

  let frame;
  let rendered;
  let before;
  (() => {
    const gif = Decoder.decodePath(file);
    frame = gif.frames[1];
    rendered = gif.decodeFrames();
    before = { stream: frame.indexStream, rgba: rendered.map(digest), own: digest(frame.decode()) };
    registry.register(gif, 'gif');
  })();
  const gifCollected = await collectUntil(() => collected.has('gif'));

  assert.ok(frame instanceof Frame);
  assert.deepEqual(frame.indexStream, before.stream);
  assert.equal(digest(frame.decode()), before.own);
  assert.deepEqual(rendered.map(digest), before.rgba);

  // Buffers outlive the frame they came from.
  let buffer;
  (() => {
    buffer = frame.decode();
    registry.register(frame, 'frame');
    frame = undefined;
  })();
  const frameCollected = await collectUntil(() => collected.has('frame'));
  assert.equal(digest(buffer), before.own);

  // Many instances and Buffers made and dropped: every finaliser runs without harm.
  for (let i = 0; i < 200; i++) {
    const gif = Decoder.decodePath(file);
    gif.frames.forEach((f) => f.decode());
    gif.decodeFrames();
    if (i % 50 === 0) globalThis.gc();
  }
  rendered = undefined;
  // eslint-disable-next-line no-useless-assignment -- drops the last reference before the collections
  buffer = undefined;
  await collectUntil(() => false);

  console.log(JSON.stringify({ gifCollected, frameCollected }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
