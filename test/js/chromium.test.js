'use strict';
// compose() against the frames Chromium's ImageDecoder gives for the same GIFs
// (test/fixtures/chromium/, made by test/fixtures/chromium-frames.js; see the fixtures' README).

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');
const { Decoder, compose } = require('../..');
const { fixtureDir, fixture, sha256 } = require('./support/addon.js');

const chromiumDir = fixture('chromium');
const reference = JSON.parse(fs.readFileSync(path.join(chromiumDir, 'frames.json'), 'utf8'));

const gifsIn = (dir) => fs.readdirSync(dir).filter((f) => f.endsWith('.gif'));

// Files with no frames to compare. `ours` and `chromium` are what each side does with the file,
// and are checked against the reference, so this table cannot drift from it.
const notCompared = {
  'bad-application-id.gif': {
    ours: 'rejects',
    chromium: 'no frames',
    why: 'an application identifier that is not UTF-8 is an error for us; Chromium passes over it and finds no image',
  },
  'truncated-in-image.gif': { ours: 'rejects', chromium: 'fails', why: 'both refuse a file cut inside its image data' },
  'min-code-size-12.gif': {
    ours: 'decodes',
    chromium: 'fails',
    why: 'we read an LZW minimum code size of 12 as 16 zero indices; Chromium fails to decode the frame',
  },
  'huge-dimensions.gif': {
    ours: 'decodes',
    chromium: 'skipped',
    why: 'its 65535 × 65535 screen would take 16 GiB: neither side is asked to composite it',
  },
};

// Defects of ours that are to be fixed, by file: { check: why }, where a check is `count` or a
// frame number; each marks exactly the checks it makes fail as todo. None are known.
const knownDefects = {};

// Frames whose code stream ends before the last pixel. Chromium keeps such a frame incomplete and
// leaves the pixels past the end undrawn; our index stream holds zeros there, drawn in colour 0.
const endsEarly = {
  'early-end-code.gif': { 0: 3 }, // frame 0: the end code follows the third pixel
};

function readStrip(name, entry) {
  const png = PNG.sync.read(fs.readFileSync(path.join(chromiumDir, name.replace(/\.gif$/, '.png'))));
  assert.deepEqual([png.width, png.height], [entry.width, entry.height * entry.frameCount]);
  const size = entry.width * entry.height * 4;
  return Array.from({ length: entry.frameCount }, (_, i) => png.data.subarray(i * size, (i + 1) * size));
}

// Chromium sizes its canvas to hold the first frame where it reaches past the logical screen;
// our screens keep the logical screen's size. Only the logical screen is compared.
function canvasSize(gif) {
  const first = gif.frames[0]?.im ?? { left: 0, top: 0, width: 0, height: 0 };
  return [Math.max(gif.lsd.width, first.left + first.width), Math.max(gif.lsd.height, first.top + first.height)];
}

describe('the Chromium reference', () => {
  test('covers every GIF as it is now', () => {
    const names = gifsIn(fixtureDir).sort();
    assert.deepEqual(Object.keys(reference.files).sort(), names, 'run test/fixtures/chromium-frames.js');
    for (const name of names) {
      const now = sha256(fs.readFileSync(fixture(name)));
      assert.equal(reference.files[name].sha256, now, `${name} changed since its frames were made`);
    }
  });

  test('files without frames to compare are the listed ones, for the listed reasons', () => {
    const chromiumGives = (e) =>
      e.skipped ? 'skipped' : e.error ? 'fails' : e.frameCount === 0 ? 'no frames' : 'frames';
    const uncomparable = Object.keys(reference.files).filter((n) => chromiumGives(reference.files[n]) !== 'frames');
    assert.deepEqual(uncomparable.sort(), Object.keys(notCompared).sort());
    for (const [name, { ours, chromium }] of Object.entries(notCompared)) {
      let outcome = 'decodes';
      try {
        Decoder.decodeBuffer(fs.readFileSync(fixture(name)));
      } catch {
        outcome = 'rejects';
      }
      assert.deepEqual([outcome, chromiumGives(reference.files[name])], [ours, chromium], name);
    }
  });

  test('Chromium keeps incomplete exactly the frames whose code stream ends early', () => {
    for (const [name, entry] of Object.entries(reference.files)) {
      const want = Object.keys(endsEarly[name] ?? {}).map(Number);
      assert.deepEqual(entry.incomplete ?? [], want, name);
    }
  });
});

describe('compose matches Chromium', () => {
  for (const [name, entry] of Object.entries(reference.files)) {
    if (name in notCompared) continue;
    describe(name, () => {
      const gif = Decoder.decodeBuffer(fs.readFileSync(fixture(name)));
      const screens = compose(gif);
      const theirs = readStrip(name, entry);
      const defects = knownDefects[name] ?? {};
      const todo = (key) => (defects[key] ? { todo: defects[key] } : {});

      test('frame count and canvas size', todo('count'), () => {
        assert.equal(screens.length, entry.frameCount, 'frames');
        assert.deepEqual([entry.width, entry.height], canvasSize(gif), 'Chromium canvas');
      });

      theirs.forEach((pixels, i) => {
        test(`frame ${i}`, todo(i), () => {
          const screen = screens[i];
          assert.ok(screen, `we have no frame ${i}`);
          assert.equal(screen.delay, entry.durations[i], 'delay in ms');
          const { width, height } = gif.lsd;
          const ours = (x, y) => [...screen.data.subarray((y * width + x) * 4, (y * width + x) * 4 + 4)];
          const chromiums = (x, y) => [...pixels.subarray((y * entry.width + x) * 4, (y * entry.width + x) * 4 + 4)];
          // The pixels of a frame that ends early past its end (see endsEarly): undrawn in
          // Chromium, colour 0 in ours.
          const undrawn = new Set();
          const from = endsEarly[name]?.[i];
          if (from !== undefined) {
            const { im, colorTable } = gif.frames[i];
            const { red, green, blue } = colorTable[0];
            for (let p = from; p < im.width * im.height; p += 1) {
              const x = im.left + (p % im.width);
              const y = im.top + Math.floor(p / im.width);
              if (x >= width || y >= height) continue;
              undrawn.add(y * width + x);
              assert.deepEqual(ours(x, y), [red, green, blue, 255], `ours at (${x}, ${y})`);
              assert.equal(chromiums(x, y)[3], 0, `Chromium's alpha at (${x}, ${y})`);
            }
          }
          const differ = [];
          let count = 0;
          for (let y = 0; y < height; y += 1) {
            for (let x = 0; x < width; x += 1) {
              if (undrawn.has(y * width + x)) continue;
              const mine = ours(x, y);
              const chromium = chromiums(x, y);
              // Alpha 0 is transparent whatever the colour bytes hold.
              if ((mine[3] === 0 && chromium[3] === 0) || mine.join() === chromium.join()) continue;
              count += 1;
              if (differ.length < 8) differ.push(`(${x}, ${y}) have ${mine} want ${chromium}`);
            }
          }
          assert.equal(count, 0, `${count} of ${width * height} pixels differ: ${differ.join('; ')}`);
        });
      });
    });
  }
});
