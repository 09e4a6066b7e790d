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
  test('80 decodes with every frame rendered hold about one decode at a time', { skip: skipWasm.rss }, () => {
    // Each decode renders 3.7 MB of RGBA; held until the loop ends, 80 of them would be 295 MB.
    const r = runNode([child, 'loop', addonPath, '80']);
    assert.equal(r.status, 0, r.stderr);
    const { before, peak, perFile } = JSON.parse(r.stdout);
    assert.equal(perFile, 12 * 320 * 240 * 4);
    if (!underAsan) assert.ok(peak - before < 20 * perFile, `grew ${((peak - before) / MiB).toFixed(0)} MiB`);
  });
});
