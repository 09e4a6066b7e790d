'use strict';
// indexSummary(frame): the package-internal length and SHA-256 of a frame's index stream, which
// the command line prints for streams too long to become an array.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test } = require('node:test');

const { addon, addonPath, fixture, runNode } = require('./support/addon.js');

const { Decoder, indexSummary } = addon;
const sha256 = (bytes) => crypto.createHash('sha256').update(Uint8Array.from(bytes)).digest('hex');
const fixtureDir = path.dirname(fixture('x'));

describe('indexSummary', () => {
  test('is on the addon but not among its listed exports, nor on the package', () => {
    assert.equal(typeof indexSummary, 'function');
    assert.equal(Object.keys(addon).includes('indexSummary'), false);
    assert.equal(Object.getOwnPropertyDescriptor(addon, 'indexSummary').enumerable, false);
    if (!process.env.GIF_ADDON) assert.equal(require('../../index.js').indexSummary, undefined);
  });

  // Every fixture that decodes, every frame: what node's crypto gives for the index bytes.
  const files = fs.readdirSync(fixtureDir).filter((f) => f.endsWith('.gif') && f !== 'huge-dimensions.gif');
  for (const file of files) {
    let frames;
    try {
      frames = Decoder.decodePath(fixture(file)).frames;
    } catch {
      continue; // a file that fails to decode has no frame to summarise
    }
    test(`${file}: length and digest of each frame's stream`, () => {
      for (const [i, frame] of frames.entries()) {
        const indices = frame.indexStream;
        assert.deepEqual(indexSummary(frame), { length: indices.length, sha256: sha256(indices) }, `frame ${i}`);
      }
    });
  }

  test('follows a stream assigned to the frame', () => {
    const [frame] = Decoder.decodePath(fixture('tiny-7x3.gif')).frames;
    for (const stream of [[], [0], [255, 1, 2, 3], Array.from({ length: 1000 }, (_, i) => (i * 7) & 0xff)]) {
      frame.indexStream = stream;
      assert.deepEqual(indexSummary(frame), { length: stream.length, sha256: sha256(stream) }, `${stream.length} indices`);
    }
  });

  const refusals = [
    ['no argument', [], { code: 'InvalidArg', message: '1 arguments required by received 0.' }],
    ['a Gif', [Decoder.decodePath(fixture('tiny-7x3.gif'))], { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Frame` type from napi value' }],
    ['a plain object', [{ indexStream: [1, 2] }], { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Frame` type from napi value' }],
    ['a number', [7], { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Frame` type from napi value' }],
  ];
  for (const [name, args, error] of refusals) {
    test(`refuses ${name}`, () => assert.throws(() => indexSummary(...args), error));
  }

  test('a frame of 65535 x 65535 indices: summarised in place, without resident memory', () => {
    const r = runNode([path.join(__dirname, 'support', 'summary-child.js'), addonPath, fixture('huge-dimensions.gif')]);
    assert.equal(r.status, 0, r.stderr);
    const { summary, growth } = JSON.parse(r.stdout);
    // The stream is 0, 1, 0, 1 and then zeros; the digest is `openssl dgst -sha256` of those bytes.
    assert.deepEqual(summary, {
      length: 65535 * 65535,
      sha256: '3ea04eb6d2ac6009bb69a48316edade7a0ed67ec772179245b65cb97b3888730',
    });
    assert.ok(growth < 8 << 20, `resident memory grew by ${growth} bytes`);
  });
});
