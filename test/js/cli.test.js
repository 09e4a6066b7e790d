'use strict';
// The gif-addon command, run as a user runs it: a child process.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { Decoder, compose } = require('../..');
const { root, fixture, runNode } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');

const cli = path.join(root, 'bin', 'gif-addon.js');
const run = (...args) => runNode([cli, ...args]);
const readPng = (file) => PNG.sync.read(fs.readFileSync(file));

let tmp;
before(() => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-cli-'));
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

describe('info', () => {
  test('summarises the file and one line per frame', () => {
    const r = run('info', fixture('anim-local-tables.gif'));
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.trimEnd().split('\n');
    assert.deepEqual(lines.slice(0, 4), [
      'anim-local-tables.gif: GIF89a',
      'logical screen 80×60, background index 0',
      'global colour table: 4 colours',
      '5 frames:',
    ]);
    const rows = lines.slice(5, 10).map((l) => l.trim().split(/\s{2,}/));
    assert.deepEqual(rows[0], ['0', '0,0', '80×60', 'no', 'global 4', '2 background', '70 ms', 'none']);
    assert.deepEqual(rows[1], ['1', '0,0', '80×60', 'no', 'local 16', '3 previous', '120 ms', 'none']);
    assert.deepEqual(rows.map((r) => r[4]), ['global 4', 'local 16', 'local 32', 'local 64', 'local 64']);
    assert.equal(lines[10], 'total: 5 frames, 24000 pixels, duration 370 ms');
  });

  const rowCases = [
    ['anim-optimized.gif', 2, ['2', '24,4', '13×13', 'no', 'global 8', '1 leave', '100 ms', 'index 0']],
    ['anim-interlaced.gif', 1, ['1', '30,30', '21×21', 'yes', 'global 8', '1 leave', '100 ms', 'index 0']],
    ['no-global-table.gif', 1, ['1', '0,0', '8×4', 'no', 'none', '0 none', '0 ms (plays at 100 ms)', 'none']],
  ];
  for (const [file, index, want] of rowCases) {
    test(`${file} frame ${index}`, () => {
      const r = run('info', fixture(file));
      assert.equal(r.status, 0, r.stderr);
      const row = r.stdout.split('\n').find((l) => l.startsWith(`  ${index} `));
      assert.deepEqual(row.trim().split(/\s{2,}/), want);
    });
  }

  test('totals say how long browsers play tiny delays', () => {
    const r = run('info', fixture('no-global-table.gif'));
    assert.match(r.stdout, /^no global colour table$/m);
    assert.match(r.stdout, /^total: 2 frames, 64 pixels, duration 0 ms \(plays in 200 ms in browsers\)$/m);
  });

  test('--json prints the decoded structure, index streams by length and hash', () => {
    const file = fixture('anim-optimized.gif');
    const r = run('info', '--json', file);
    assert.equal(r.status, 0, r.stderr);
    const json = JSON.parse(r.stdout);
    const gif = Decoder.decodePath(file);
    assert.equal(json.version, gif.version);
    assert.deepEqual(json.lsd, gif.lsd);
    assert.deepEqual(json.globalTable, gif.globalTable);
    const frames = gif.frames;
    assert.equal(json.frames.length, frames.length);
    json.frames.forEach((f, i) => {
      assert.deepEqual(f.gcd, frames[i].gcd);
      assert.deepEqual(f.im, frames[i].im);
      assert.deepEqual(f.colorTable, frames[i].colorTable);
      const indices = frames[i].indexStream;
      const sha256 = crypto.createHash('sha256').update(Uint8Array.from(indices)).digest('hex');
      assert.deepEqual(f.indexStream, { length: indices.length, sha256 });
    });
  });

  test('--json --full prints every index', () => {
    const file = fixture('tiny-7x3.gif');
    const json = JSON.parse(run('info', file, '--json', '--full').stdout);
    assert.deepEqual(json.frames.map((f) => f.indexStream), Decoder.decodePath(file).frames.map((f) => f.indexStream));
  });
});

describe('frames', () => {
  test('writes the composited screens as PNGs', () => {
    const file = fixture('anim-optimized.gif');
    const out = path.join(tmp, 'composited');
    const r = run('frames', file, out);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, `wrote 3 composited frames to ${out}\n`);
    assert.equal(r.stderr, '', 'no progress line for a few frames');
    assert.deepEqual(fs.readdirSync(out), ['frame-000.png', 'frame-001.png', 'frame-002.png']);
    compose(Decoder.decodePath(file)).forEach((screen, i) => {
      const png = readPng(path.join(out, `frame-00${i}.png`));
      assert.deepEqual([png.width, png.height], [60, 60]);
      assert.ok(png.data.equals(screen.data), `frame ${i}`);
    });
  });

  test('--raw writes each frame at its own size, empty frames skipped', () => {
    for (const name of ['anim-optimized.gif', 'zero-size-images.gif']) {
      const file = fixture(name);
      const out = path.join(tmp, `raw-${name}`);
      const r = run('frames', '--raw', file, out);
      assert.equal(r.status, 0, r.stderr);
      const frames = Decoder.decodePath(file).frames.filter((f) => f.im.width && f.im.height);
      assert.equal(r.stdout, `wrote ${frames.length} raw frame${frames.length === 1 ? '' : 's'} to ${out}\n`);
      frames.forEach((f, i) => {
        const png = readPng(path.join(out, `frame-00${i}.png`));
        assert.deepEqual([png.width, png.height], [f.im.width, f.im.height]);
        assert.ok(png.data.equals(f.decode()), `${name} frame ${i}`);
      });
    }
  });

  test('a file with many frames gets a progress line on stderr, unless --quiet', () => {
    const frames = Array.from({ length: 25 }, (_, i) => ({ left: i % 5, top: Math.floor(i / 5), width: 1, height: 1, indices: [1] }));
    const file = path.join(tmp, 'many.gif');
    fs.writeFileSync(file, writeGif({ width: 5, height: 5, globalTable: [[0, 0, 0], [255, 255, 255]], frames }));
    const r = run('frames', file, path.join(tmp, 'many'));
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stderr, /^writing frames: 25\/25$/m);
    assert.equal(fs.readdirSync(path.join(tmp, 'many')).length, 25);
    const quiet = run('frames', '--quiet', file, path.join(tmp, 'many-quiet'));
    assert.equal(quiet.status, 0);
    assert.equal(quiet.stderr, '');
  });
});

test('strip puts the composited frames side by side, scaled', () => {
  const file = fixture('anim-optimized.gif');
  const out = path.join(tmp, 'strip.png');
  const r = run('strip', file, out, '--scale', '2');
  assert.equal(r.status, 0, r.stderr);
  const png = readPng(out);
  const gap = 4;
  assert.deepEqual([png.width, png.height], [3 * 120 + 2 * gap, 120]);
  const strip = new Uint32Array(png.data.buffer, png.data.byteOffset, png.width * png.height);
  compose(Decoder.decodePath(file)).forEach((screen, i) => {
    const src = new Uint32Array(screen.data.buffer, screen.data.byteOffset, 60 * 60);
    for (let y = 0; y < 120; y += 1) {
      for (let x = 0; x < 120; x += 1) {
        const got = strip[y * png.width + i * (120 + gap) + x];
        if (got !== src[(y >> 1) * 60 + (x >> 1)]) assert.fail(`frame ${i} at (${x}, ${y})`);
      }
    }
    if (i < 2) {
      for (let y = 0; y < 120; y += 1) {
        for (let x = 120; x < 120 + gap; x += 1) assert.equal(strip[y * png.width + i * (120 + gap) + x], 0);
      }
    }
  });
});

describe('failures', () => {
  const decodeError = (file) => {
    try {
      Decoder.decodePath(file);
    } catch (e) {
      return e;
    }
    throw new Error(`${file} decoded`);
  };
  for (const name of ['truncated-in-image.gif', 'bad-application-id.gif', 'no-such-file.gif']) {
    test(`${name}: code and message on stderr, exit 1, nothing written`, () => {
      const file = fixture(name);
      const want = decodeError(file);
      for (const args of [['info', file], ['info', '--json', file], ['frames', file, path.join(tmp, `fail-${name}`)]]) {
        const r = run(...args);
        assert.equal(r.status, 1, args.join(' '));
        assert.equal(r.stdout, '');
        assert.equal(r.stderr, `gif-addon: ${want.code}: ${want.message}\n`);
      }
      assert.equal(fs.existsSync(path.join(tmp, `fail-${name}`)), false);
    });
  }

  const usage = [
    [[], /no command given/],
    [['decode', 'x.gif'], /unknown command decode/],
    [['info'], /info needs FILE\.gif/],
    [['frames', fixture('tiny-7x3.gif')], /frames needs FILE\.gif and OUTDIR/],
    [['info', '--colour', fixture('tiny-7x3.gif')], /unknown option --colour/],
    [['strip', fixture('tiny-7x3.gif'), path.join(os.tmpdir(), 'never-written.png'), '--scale', '0'], /--scale takes an integer/],
  ];
  for (const [args, message] of usage) {
    test(`usage error: ${args.map((a) => path.basename(a)).join(' ') || '(nothing)'}`, () => {
      const r = run(...args);
      assert.equal(r.status, 2);
      assert.match(r.stderr, message);
      assert.match(r.stderr, /Usage:/);
    });
  }

  test('--help and --version succeed', () => {
    const help = run('--help');
    assert.equal(help.status, 0);
    assert.match(help.stdout, /gif-addon frames FILE\.gif OUTDIR/);
    assert.equal(run('--version').stdout.trim(), require('../../package.json').version);
  });
});
