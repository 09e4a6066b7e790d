'use strict';
// Run by async.test.js: the blocks of results that the collector frees while a stage is on the
// pool are kept for later calls, past what an idle pool keeps, and once the pool goes idle they
// are trimmed back to that. Prints one JSON line: the kept bytes after each step.

const path = require('node:path');

const [addonPath, root, callsText, idleBoundText] = process.argv.slice(2);
const addon = require(addonPath);
const { decodeFramesAsync } = require(path.join(root, 'lib', 'async.js'))(addon);

// A 4096 × 4096 screen and one image as large without codes: each decodeFramesAsync result is a
// block of 64 MiB.
function bigImage() {
  const lsd = Buffer.alloc(7);
  lsd.writeUInt16LE(4096, 0);
  lsd.writeUInt16LE(4096, 2);
  lsd[4] = 0x80; // a global table of 2 entries
  const desc = Buffer.alloc(10);
  desc[0] = 0x2c;
  desc.writeUInt16LE(4096, 5);
  desc.writeUInt16LE(4096, 7);
  return Buffer.concat([Buffer.from('GIF89a', 'latin1'), lsd, Buffer.from([0, 0, 0, 255, 255, 255]),
    desc, Buffer.from([2, 0, 0x3b])]);
}

const tick = () => new Promise((resolve) => setImmediate(resolve));
async function collect() {
  for (let i = 0; i < 5; i++) {
    globalThis.gc();
    await tick();
  }
}
const kept = () => addon.poolCounts().keptBytes;

(async () => {
  const gif = addon.Decoder.decodeBuffer(bigImage());
  const calls = Number(callsText);
  const results = await Promise.all(Array.from({ length: calls }, () => decodeFramesAsync(gif)));
  const made = results.reduce((sum, frames) => sum + frames.reduce((s, f) => s + f.length, 0), 0);
  await collect(); // nothing to free yet: every result is held
  const before = kept();

  // One call held at the pool's gate while the collector frees the results.
  addon.holdPool(true);
  const held = decodeFramesAsync(gif);
  results.length = 0; // the results are the collector's now
  await collect();
  const busy = kept();
  addon.holdPool(false);
  const last = await held;

  // The pool is idle now, and the trim work runs on it: waited for up to 10 s.
  const idleBound = Number(idleBoundText);
  let idle = kept();
  for (let i = 0; i < 500 && idle > idleBound; i++) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    idle = kept();
  }
  process.stdout.write(`${JSON.stringify({ made, before, busy, idle, lastBytes: last[0].length })}\n`);
})().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
