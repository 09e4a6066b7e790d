'use strict';
// Native records are freed once their instances are collected: counted through liveRecords(),
// which test builds (build.js --tests) export. Each run is a child with --expose-gc.

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { addon, addonPath, fixtureDir, runNode, skipWasm } = require('./support/addon.js');

const hooked = typeof addon.liveRecords === 'function';
const skip = !hooked && !process.env.CI && 'addon built without test hooks (build.js --tests)';

test('10,000 decodes of valid and throwing inputs leave no live record and no growth', { skip: skip || skipWasm.rss }, () => {
  assert.ok(hooked, 'CI builds the addon with test hooks');
  // The engine's young generation grows with the number of scavenges, up to semi-spaces of
  // 16 MiB and more, and keeps that memory committed after a full collection: 10,000 decodes
  // grow it by 4 MB on Node 20 and by 11 MB on Node 22 to 26, more at higher counts, while
  // heapUsed stays flat. Held to 1 MiB, the child's resident memory gains 1 to 2.5 MB here on
  // every version: native memory, and on Node 22 and later the engine's pages that calls which
  // throw leave mapped outside its heap, which stop growing at about 16 MB (80,000 and 320,000
  // throws alike), far past this count.
  const r = runNode([
    '--expose-gc',
    '--max-semi-space-size=1',
    path.join(__dirname, 'support', 'leak-child.js'),
    addonPath,
    fixtureDir,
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

// What the records tell the engine of their native memory (reportedBytes(), in test builds): a
// table that many instances share counts once, and stays counted while any instance holds it.
test('a colour table shared by many instances is reported once, and until its last holder goes', { skip }, () => {
  const r = runNode(['--expose-gc', '-e', `
    const { writeGif } = require('./test/js/support/gif-writer.js');
    const addon = require(${JSON.stringify(addonPath)});
    const palette = (seed) => Array.from({ length: 256 }, (_, i) => [i, seed & 255, seed >> 8]);
    const settle = async () => { for (let i = 0; i < 10; i++) { gc(); await new Promise((r) => setImmediate(r)); } };
    (async () => {
      await settle();
      const base = addon.reportedBytes();
      const shared = addon.Decoder.decodeBuffer(writeGif({ width: 1, height: 1, globalTable: palette(0),
        frames: Array.from({ length: 20000 }, () => ({ gce: false, width: 0, height: 0, indices: [] })) }));
      const gifBytes = addon.reportedBytes() - base;
      let frames = shared.frames;
      const perFrame = (addon.reportedBytes() - base - gifBytes) / frames.length;
      frames = null;
      let local = addon.Decoder.decodeBuffer(writeGif({ width: 1, height: 1,
        frames: Array.from({ length: 1000 }, (_, i) => ({ gce: false, width: 0, height: 0, indices: [], localTable: palette(i + 1) })) }));
      let localFrames = local.frames;
      local = null;
      await settle();
      const framesAlone = addon.reportedBytes() - base - gifBytes;
      localFrames = null;
      await settle();
      console.log(JSON.stringify({ gifBytes, perFrame, framesAlone, left: addon.reportedBytes() - base - gifBytes }));
    })();
  `]);
  assert.equal(r.status, 0, r.stderr);
  const f = JSON.parse(r.stdout);
  const table = 256 * 12; // 256 colours of three 32-bit channels
  assert.ok(f.gifBytes > table && f.gifBytes < 20000 * 256 + 2 * table, `the Gif reported ${f.gifBytes} bytes`);
  assert.ok(f.perFrame < 256, `each Frame of the shared table reported ${f.perFrame} bytes`);
  assert.ok(f.framesAlone >= 1000 * table, `1000 Frames with tables of their own, their Gif collected: ${f.framesAlone} bytes`);
  assert.equal(f.left, 0, 'everything reported is taken back once its instances are collected');
});
