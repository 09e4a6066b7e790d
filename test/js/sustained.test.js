'use strict';
// Decoding as a long-running program does it: a synchronous loop of decodes, every frame
// rendered and nothing kept, holds about one decode's memory at a time, since every Buffer is
// memory the engine owns and frees.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, test } = require('node:test');

const { addonPath, runNode, skipWasm } = require('./support/addon.js');

const child = path.join(__dirname, 'support', 'sustained-child.js');
const MiB = 1 << 20;

// AddressSanitizer keeps freed memory in quarantine, so resident memory grows under it anyway.
const underAsan = /asan/.test(process.env.LD_PRELOAD ?? '');

describe('memory in synchronous loops', () => {
  test('240 decodes with every frame rendered hold a few decodes at a time, not their sum', { skip: skipWasm.rss }, () => {
    // Each decode renders 3.7 MB of RGBA; held until the loop ends, 240 of them would be 885 MB.
    // The engine collects the Buffers once their memory passes its limit for memory outside its
    // heap (about 64 MiB): the peak reaches 80 to 87 MiB from 240 decodes on Node 20 and 22 and
    // from 80 on on Node 24 and 26, where it stays. With the collector's work on the main thread
    // (--single-threaded-gc) that peak does not depend on how many processors the test gets.
    const r = runNode(['--single-threaded-gc', child, 'loop', addonPath, '240']);
    assert.equal(r.status, 0, r.stderr);
    const { before, peak, perFile } = JSON.parse(r.stdout);
    assert.equal(perFile, 12 * 320 * 240 * 4);
    if (!underAsan) assert.ok(peak - before < 40 * perFile, `grew ${((peak - before) / MiB).toFixed(0)} MiB`);
  });
});
