'use strict';
// The gif-addon command, run as a user runs it: a child process.

const { describe, test, before, after } = require('node:test');
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { Decoder, compose } = require('../..');
const { root, fixture, runNode } = require('./support/addon.js');
const { nodeArgv, childTimeout } = require('./support/node-command.js');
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
    assert.equal(lines[11], 'loop: for ever');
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
      // "global" stands for the global table
      assert.deepEqual(f.colorTable === 'global' ? json.globalTable : f.colorTable, frames[i].colorTable);
      const indices = frames[i].indexStream;
      const sha256 = crypto.createHash('sha256').update(Uint8Array.from(indices)).digest('hex');
      assert.deepEqual(f.indexStream, { length: indices.length, sha256 });
    });
  });

  // Interlaced images, codes that end early, images of no pixels: every index as the Frame has it.
  for (const name of ['tiny-7x3.gif', 'anim-interlaced.gif', 'interlaced-1x8.gif', 'early-end-code.gif', 'zero-size-images.gif', 'gce-without-image.gif']) {
    test(`--json --full prints every index: ${name}`, () => {
      const file = fixture(name);
      const r = run('info', file, '--json', '--full');
      assert.equal(r.status, 0, r.stderr);
      const json = JSON.parse(r.stdout);
      assert.deepEqual(json.frames.map((f) => f.indexStream), Decoder.decodePath(file).frames.map((f) => f.indexStream));
    });
  }

  // A frame whose table has the global table's colours says "global"; a table of its own is
  // printed whole.
  const tableCases = [
    ['anim-local-tables.gif', () => fixture('anim-local-tables.gif')],
    [
      '1,000 empty frames and a 256-colour table',
      () => {
        const globalTable = Array.from({ length: 256 }, (_, i) => [i, 255 - i, i >> 1]);
        const frames = Array.from({ length: 1000 }, () => ({ width: 0, height: 0, indices: [], gce: false }));
        const file = path.join(tmp, 'thousand-empty.gif');
        fs.writeFileSync(file, writeGif({ width: 4, height: 4, globalTable, frames }));
        return file;
      },
    ],
  ];
  for (const [name, make] of tableCases) {
    test(`--json: "colorTable": "global" for the global table: ${name}`, () => {
      const file = make();
      const r = run('info', '--json', file);
      assert.equal(r.status, 0, r.stderr);
      const gif = Decoder.decodePath(file);
      const global = gif.globalTable;
      const want = gif.frames.map(({ colorTable: t }) =>
        t.length > 0 && JSON.stringify(t) === JSON.stringify(global) ? 'global' : t,
      );
      assert.deepEqual(JSON.parse(r.stdout).frames.map((f) => f.colorTable), want);
    });
  }
});

// Records of control blocks without an image: listed under their index in gif.frames, marked,
// and left out of the totals, which count what compose draws.
describe('info: records without an image', () => {
  const { playbackDelay } = require('../../lib/compose.js');
  const table = [[0, 0, 0], [255, 255, 255]];
  const cases = [
    ['a control block before the trailer', [{ delay: 10 }, { image: false, delay: 50 }]],
    ['two control blocks in a row', [{ image: false, delay: 7, disposal: 2 }, { delay: 20, fill: 1 }]],
    ['control blocks between images', [{ delay: 1 }, { image: false, delay: 30 }, { image: false }, { delay: 0, width: 2, height: 1 }]],
    ['control blocks alone', [{ image: false, delay: 10 }, { image: false, delay: 20 }]],
    ['images only, one of 0 x 0', [{ delay: 3 }, { width: 0, height: 0, delay: 4 }]],
  ];
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  for (const [name, frames] of cases) {
    test(`${name}: rows, totals and --json against compose`, () => {
      const file = path.join(tmp, `no-image-${name.replaceAll(/\W+/g, '-')}.gif`);
      fs.writeFileSync(file, writeGif({ width: 4, height: 3, globalTable: table, frames }));
      const gif = Decoder.decodePath(file);
      const records = gif.frames;
      const screens = compose(gif);
      const drawn = new Set(screens.map((s) => s.index));
      const noImage = records.length - screens.length;
      const pixels = records.reduce((sum, f, i) => sum + (drawn.has(i) ? f.im.width * f.im.height : 0), 0);
      const duration = screens.reduce((sum, s) => sum + s.delay, 0);
      const playback = screens.reduce((sum, s) => sum + playbackDelay(s.delayTime), 0);

      const r = run('info', file);
      assert.equal(r.status, 0, r.stderr);
      const lines = r.stdout.trimEnd().split('\n');
      const without = noImage === 0 ? '' : `, ${plural(noImage, 'record')} without an image`;
      assert.equal(lines[3], `${plural(screens.length, 'frame')}${without}:`);
      const rows = lines.slice(5, 5 + records.length).map((l) => l.trim().split(/\s{2,}/));
      rows.forEach((row, i) => {
        assert.equal(row[0], String(i));
        if (drawn.has(i)) assert.equal(row[2], `${records[i].im.width}×${records[i].im.height}`, `row ${i}`);
        else assert.deepEqual(row.slice(1, 5), ['no image', '-', '-', '-'], `row ${i}`);
        assert.equal(row[5].split(' ')[0], String(records[i].gcd.disposalMethod), `row ${i}`);
      });
      const plays = playback === duration ? '' : ` (plays in ${playback} ms in browsers)`;
      assert.equal(lines[5 + records.length], `total: ${plural(screens.length, 'frame')}, ${pixels} pixels, duration ${duration} ms${plays}`);

      for (const args of [['--json'], ['--json', '--full']]) {
        const j = run('info', ...args, file);
        assert.equal(j.status, 0, j.stderr);
        const doc = JSON.parse(j.stdout);
        // --full writes an image row a line, else the document is JSON.stringify(…, null, 2)'s
        if (args.length === 1) assert.equal(j.stdout, `${JSON.stringify(doc, null, 2)}\n`);
        assert.deepEqual(doc.frames.map((f) => f.hasImage), records.map((f) => f.hasImage));
        assert.deepEqual(doc.frames.map((f) => f.hasImage), records.map((_, i) => drawn.has(i)));
        assert.deepEqual(doc.totals, { frames: screens.length, pixels, duration, playback, noImage });
      }
    });
  }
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

// Frames of one size or several, frames without an image (no screen of their own), scales of 1
// to 16: every pixel of the strip against compose, and the gaps transparent.
const stripCases = [
  ['anim-optimized.gif', 2],
  ['anim-optimized.gif', 1],
  ['anim-local-tables.gif', 3],
  ['gce-without-image.gif', 16],
  ['two-images-one-gce.gif', 5],
];
for (const [name, scale] of stripCases) {
  test(`strip puts the composited frames side by side, scaled: ${name} at ${scale}`, () => {
    const file = fixture(name);
    const out = path.join(tmp, `strip-${name}-${scale}.png`);
    const r = run('strip', file, out, '--scale', String(scale));
    assert.equal(r.status, 0, r.stderr);
    const screens = compose(Decoder.decodePath(file));
    const { width, height } = screens[0];
    const [w, h] = [width * scale, height * scale];
    const gap = 4;
    assert.equal(r.stdout, `wrote ${screens.length} composited frames side by side to ${out} (${screens.length * (w + gap) - gap}×${h})\n`);
    const png = readPng(out);
    assert.deepEqual([png.width, png.height], [screens.length * (w + gap) - gap, h]);
    const strip = new Uint32Array(png.data.buffer, png.data.byteOffset, png.width * png.height);
    screens.forEach((screen, i) => {
      const src = new Uint32Array(screen.data.buffer, screen.data.byteOffset, width * height);
      for (let y = 0; y < h; y += 1) {
        for (let x = 0; x < w; x += 1) {
          const got = strip[y * png.width + i * (w + gap) + x];
          if (got !== src[Math.floor(y / scale) * width + Math.floor(x / scale)]) assert.fail(`frame ${i} at (${x}, ${y})`);
        }
      }
      if (i < screens.length - 1) {
        for (let y = 0; y < h; y += 1) {
          for (let x = w; x < w + gap; x += 1) assert.equal(strip[y * png.width + i * (w + gap) + x], 0);
        }
      }
    });
  });
}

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

  test('stdout closed while info writes: the error of the write, exit 1', async () => {
    const frames = Array.from({ length: 20_000 }, (_, i) => ({ width: 0, height: 0, indices: [], delay: i % 5 }));
    const file = path.join(tmp, 'long-output.gif');
    fs.writeFileSync(file, writeGif({ width: 4, height: 4, frames }));
    for (const args of [['info', file], ['info', '--json', file]]) {
      const child = spawn(...nodeArgv([cli, ...args]), { cwd: root, stdio: ['ignore', 'pipe', 'pipe'], timeout: childTimeout(120_000) });
      let stderr = '';
      child.stderr.on('data', (chunk) => {
        stderr += chunk;
      });
      child.stdout.once('data', () => child.stdout.destroy());
      const status = await new Promise((resolve) => child.on('close', resolve));
      // Node words the write's error otherwise on Windows.
      const epipe = process.platform === 'win32' ? 'EPIPE: broken pipe, write' : 'write EPIPE';
      assert.equal(stderr, `gif-addon: EPIPE: ${epipe}\n`, args.join(' '));
      assert.equal(status, 1, args.join(' '));
    }
  });

  test('--help and --version succeed', () => {
    const help = run('--help');
    assert.equal(help.status, 0);
    assert.match(help.stdout, /gif-addon frames FILE\.gif OUTDIR/);
    assert.equal(run('--version').stdout.trim(), require('../../package.json').version);
  });
});

// Enough pixels (24 frames of 400×300) for frames to encode on threads on any machine of two
// cores or more.
function threadedAnimation() {
  const width = 400;
  const height = 300;
  const globalTable = [[0, 0, 0], [255, 0, 0], [0, 255, 0], [0, 0, 255]];
  const frames = Array.from({ length: 24 }, (_, k) => {
    if (k % 3 === 0) {
      const indices = Array.from({ length: width * height }, (_, i) => ((i % width) + (i / width | 0) + k) & 3);
      return { indices, delay: 4 };
    }
    const w = 120;
    const h = 90;
    const indices = Array.from({ length: w * h }, (_, i) => (((i % w) >> 3) + k) % 4);
    return { left: (k * 37) % (width - w), top: (k * 23) % (height - h), width: w, height: h, indices, transparent: 0, disposal: 1 + (k % 3) };
  });
  return writeGif({ width, height, globalTable, frames });
}

describe('--lenient', () => {
  // truncated-in-image.gif is cut inside its image data; the others are cut from fixtures.
  const cases = [
    { name: 'truncated-in-image.gif', file: () => fixture('truncated-in-image.gif') },
    {
      name: 'anim-local-tables.gif without its trailer',
      file: () => {
        const bytes = fs.readFileSync(fixture('anim-local-tables.gif'));
        const file = path.join(tmp, 'no-trailer.gif');
        fs.writeFileSync(file, bytes.subarray(0, bytes.length - 1));
        return file;
      },
    },
    {
      name: 'anim-plain.gif cut in its second frame',
      file: () => {
        const file = path.join(tmp, 'cut-plain.gif');
        fs.writeFileSync(file, fs.readFileSync(fixture('anim-plain.gif')).subarray(0, 400));
        return file;
      },
    },
  ];
  for (const c of cases) {
    test(`${c.name}: info shows where it stopped, --json has the stop record, frames writes what arrived`, () => {
      const file = c.file();
      const gif = Decoder.decodePath(file, { strict: false });
      assert.ok(gif.stop, 'the file is damaged');
      const r = run('info', '--lenient', file);
      assert.equal(r.status, 0, r.stderr);
      const { offset, kind, reason } = gif.stop;
      assert.match(r.stdout, new RegExp(`^stopped early at byte ${offset} \\(${kind}\\): ${reason}$`, 'm'));
      assert.match(r.stdout, new RegExp(`^total: ${compose(gif).length} frames?,`, 'm'));
      const json = run('info', '--json', '--lenient', file);
      assert.equal(json.status, 0, json.stderr);
      assert.deepEqual(JSON.parse(json.stdout).stop, gif.stop);
      assert.equal(JSON.parse(json.stdout).frames.length, gif.frames.length);
      const out = path.join(tmp, `lenient-${c.name.replace(/\W/g, '-')}`);
      const frames = run('frames', file, out, '--lenient', '--raw');
      assert.equal(frames.status, 0, frames.stderr);
      assert.equal(fs.readdirSync(out).length, gif.frames.filter((f) => f.hasImage).length);
      const strict = run('info', file);
      assert.equal(strict.status, 1);
      assert.equal(strict.stderr, `gif-addon: GenericFailure: ${reason}\n`);
    });
  }

  test('a complete file prints no stop line, and --json a null stop', () => {
    const file = fixture('anim-plain.gif');
    const r = run('info', '--lenient', file);
    assert.equal(r.status, 0, r.stderr);
    assert.doesNotMatch(r.stdout, /stopped early/);
    assert.equal(r.stdout, run('info', file).stdout);
    assert.equal(JSON.parse(run('info', '--json', '--lenient', file).stdout).stop, null);
  });
});

describe('frames on encoding threads', () => {
  let file;
  before(() => {
    file = path.join(tmp, 'threaded.gif');
    fs.writeFileSync(file, threadedAnimation());
  });

  test('composited screens: the same pixels, names and progress', () => {
    const out = path.join(tmp, 'threaded');
    const r = run('frames', file, out);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, `wrote 24 composited frames to ${out}\n`);
    assert.match(r.stderr, /^writing frames: 24\/24$/m);
    const screens = compose(Decoder.decodePath(file));
    assert.deepEqual(fs.readdirSync(out), screens.map((_, i) => `frame-${String(i).padStart(3, '0')}.png`));
    screens.forEach((screen, i) => {
      const png = readPng(path.join(out, `frame-${String(i).padStart(3, '0')}.png`));
      assert.deepEqual([png.width, png.height], [400, 300]);
      assert.ok(png.data.equals(screen.data), `frame ${i}`);
    });
  });

  test('--raw: each frame at its own size', () => {
    const out = path.join(tmp, 'threaded-raw');
    const r = run('frames', '--raw', '--quiet', file, out);
    assert.equal(r.status, 0, r.stderr);
    Decoder.decodePath(file).frames.forEach((f, i) => {
      const png = readPng(path.join(out, `frame-${String(i).padStart(3, '0')}.png`));
      assert.deepEqual([png.width, png.height], [f.im.width, f.im.height]);
      assert.ok(png.data.equals(f.decode()), `frame ${i}`);
    });
  });

  test('a file that cannot be written: the error of the write, the frames before it written, none after', () => {
    const out = path.join(tmp, 'threaded-blocked');
    const blocked = path.join(out, 'frame-005.png');
    fs.mkdirSync(blocked, { recursive: true });
    const want = (() => {
      try {
        fs.writeFileSync(blocked, 'x');
      } catch (e) {
        return e;
      }
      throw new Error('the premise: a directory cannot be written as a file');
    })();
    const r = run('frames', '--quiet', file, out);
    assert.equal(r.status, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `gif-addon: ${want.code}: ${want.message}\n`);
    const screens = compose(Decoder.decodePath(file));
    assert.deepEqual(fs.readdirSync(out).sort(), ['frame-000.png', 'frame-001.png', 'frame-002.png', 'frame-003.png', 'frame-004.png', 'frame-005.png']);
    for (let i = 0; i < 5; i += 1) assert.ok(readPng(path.join(out, `frame-00${i}.png`)).data.equals(screens[i].data), `frame ${i}`);
  });
});

describe('output that cannot be made', () => {
  test('an OUTDIR below a file: the error of mkdir, exit 1', () => {
    const plain = path.join(tmp, 'plain-file');
    fs.writeFileSync(plain, '');
    const out = path.join(plain, 'frames');
    let want;
    try {
      fs.mkdirSync(out, { recursive: true });
    } catch (e) {
      want = e;
    }
    assert.ok(want, 'the premise: no directory below a file');
    for (const args of [['frames', fixture('anim-optimized.gif'), out], ['strip', fixture('anim-optimized.gif'), path.join(out, 'strip.png')]]) {
      const r = run(...args);
      assert.equal(r.status, 1, args.join(' '));
      assert.equal(r.stderr, `gif-addon: ${want.code}: ${want.message}\n`);
    }
  });
});

describe('info on large files', () => {
  test('130,000 records without an image in a 1 MB file: one row each, none in the totals', () => {
    const frames = Array.from({ length: 130_000 }, (_, i) => ({ image: false, delay: i % 3, disposal: i % 4 }));
    const bytes = writeGif({ width: 4, height: 4, globalTable: [[0, 0, 0], [255, 255, 255]], frames });
    assert.ok(bytes.length < 1.1e6, `${bytes.length} bytes`);
    const file = path.join(tmp, 'many-frames.gif');
    fs.writeFileSync(file, bytes);
    const r = runNode([cli, 'info', file], { maxBuffer: 64 << 20 });
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.trimEnd().split('\n');
    assert.equal(lines[3], '0 frames, 130000 records without an image:');
    assert.equal(lines.length, 4 + 1 + 130_000 + 2);
    // The first column is as wide as its widest cell: "129999", six characters.
    assert.equal(lines[5], '  0       no image  -     -           -      0 none        0 ms (plays at 100 ms)   none');
    assert.deepEqual(lines[5 + 129_999].trim().split(/\s{2,}/), ['129999', 'no image', '-', '-', '-', '3 previous', '0 ms (plays at 100 ms)', 'none']);
    // compose draws none of them: their delays (0, 10, 20 ms) are left out
    assert.equal(lines.at(-2), 'total: 0 frames, 0 pixels, duration 0 ms');
    assert.equal(lines.at(-1), 'loop: none (browsers play it once)');
  });

  // Streams announced larger than the data: a clear and an end code, the rest zeros. Printed
  // by length and digest, and with --full whole, in a heap far smaller than the stream (an
  // array of it would take a gigabyte). The indices --full prints hash to the digest --json
  // prints, and the rest of the two documents is the same.
  const u16 = (v) => [v & 0xff, v >> 8];
  const streamCases = [
    ['12000 × 12000, too long for an array', 12000, 12000, [0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff]],
    ['65535 × 2048 in a file of 26 bytes', 65535, 2048, [0, 0, 0]],
  ];
  for (const [name, width, height, screenRest] of streamCases) {
    test(`--json and --json --full: ${name}`, async () => {
      const clearThenEnd = width === 12000 ? [2, 1, 0x2c, 0] : [2, 0];
      const bytes = Buffer.from([
        ...Buffer.from('GIF89a'), ...u16(width), ...u16(height), ...screenRest,
        0x2c, 0, 0, 0, 0, ...u16(width), ...u16(height), 0, ...clearThenEnd, 0x3b,
      ]);
      if (width === 65535) assert.equal(bytes.length, 26);
      const file = path.join(tmp, `long-stream-${width}.gif`);
      fs.writeFileSync(file, bytes);

      const summary = runNode(['--max-old-space-size=64', cli, 'info', '--json', file]);
      assert.equal(summary.status, 0, summary.stderr);
      const json = JSON.parse(summary.stdout);
      assert.equal(json.frames[0].indexStream.length, width * height);

      const full = await fullStream(['--max-old-space-size=64', cli, 'info', '--json', '--full', file]);
      assert.equal(full.status, 0, full.stderr);
      assert.deepEqual({ length: full.length, sha256: full.sha256 }, json.frames[0].indexStream);
      json.frames[0].indexStream = [];
      assert.deepEqual(full.rest, json);
    });
  }

  // Frame instances, a copy of the global table each and the whole output as one string need a
  // heap that grows with the frames (bench/README.md, small files that announce much): 50,000
  // frames in a heap of 32 MB are more than that way fits in.
  test('50,000 empty frames and a 256-colour table: info and info --json in a 32 MB heap', () => {
    const globalTable = Array.from({ length: 256 }, (_, i) => [i, i, 255 - i]);
    const frames = Array.from({ length: 50_000 }, (_, i) => ({ width: 0, height: 0, indices: [], gce: false, left: i % 7 }));
    const file = path.join(tmp, 'many-empty.gif');
    fs.writeFileSync(file, writeGif({ width: 4, height: 4, globalTable, frames }));
    const text = runNode(['--max-old-space-size=32', cli, 'info', file], { maxBuffer: 64 << 20 });
    assert.equal(text.status, 0, text.stderr);
    const lines = text.stdout.trimEnd().split('\n');
    assert.equal(lines.length, 4 + 1 + 50_000 + 2);
    assert.deepEqual(lines[5 + 49_999].trim().split(/\s{2,}/), ['49999', `${frames[49_999].left},0`, '0×0', 'no', 'global 256', '0 none', '0 ms (plays at 100 ms)', 'none']);
    const json = runNode(['--max-old-space-size=32', cli, 'info', '--json', file], { maxBuffer: 256 << 20 });
    assert.equal(json.status, 0, json.stderr);
    const doc = JSON.parse(json.stdout);
    assert.equal(doc.frames.length, 50_000);
    assert.deepEqual(doc.frames[49_999].im, { left: frames[49_999].left, top: 0, width: 0, height: 0, interlaceFlag: false, sortFlag: false });
    assert.ok(doc.frames.every((f) => f.colorTable === 'global'));
  });
});

// Runs the command line, reading the index stream of the one frame of an `info --json --full`
// document as it arrives: its length, the SHA-256 of its values, and the rest of the document
// parsed with the stream as [].
function fullStream(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(...nodeArgv(args), { cwd: root, stdio: ['ignore', 'pipe', 'pipe'], timeout: childTimeout(300_000) });
    const marker = '"indexStream": [';
    const hash = crypto.createHash('sha256');
    const values = new Uint8Array(1 << 16);
    let head = '';
    let tail = '';
    let state = 'head'; // then 'stream', then 'tail'
    let value = -1;
    let count = 0;
    let kept = 0;
    let stderr = '';
    const flush = () => {
      hash.update(values.subarray(0, kept));
      kept = 0;
    };
    child.stdout.on('data', (chunk) => {
      let i = 0;
      if (state === 'head') {
        head += chunk.toString('latin1');
        const at = head.indexOf(marker);
        if (at < 0) return;
        chunk = Buffer.from(head.slice(at + marker.length), 'latin1');
        head = head.slice(0, at + marker.length);
        state = 'stream';
      }
      if (state === 'stream') {
        for (; i < chunk.length; i += 1) {
          const c = chunk[i];
          if (c >= 0x30 && c <= 0x39) {
            value = (value < 0 ? 0 : value * 10) + (c - 0x30);
            continue;
          }
          if (value >= 0) {
            if (value > 255) return reject(new Error(`an index of ${value}`));
            values[kept++] = value;
            count += 1;
            if (kept === values.length) flush();
            value = -1;
          }
          if (c === 0x5d) {
            state = 'tail';
            i += 1;
            break;
          }
        }
      }
      if (state === 'tail') tail += chunk.toString('latin1', i);
    });
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('error', reject);
    child.on('close', (status) => {
      flush();
      let rest = null;
      try {
        rest = JSON.parse(`${head}]${tail}`);
      } catch (err) {
        if (status === 0) return reject(err);
      }
      resolve({ status, stderr, length: count, sha256: hash.digest('hex'), rest });
    });
  });
}

describe('command line', () => {
  test('-- ends the options: a file named like an option', () => {
    fs.copyFileSync(fixture('tiny-7x3.gif'), path.join(tmp, '--foo.gif'));
    const marked = runNode([cli, 'info', '--', '--foo.gif'], { cwd: tmp });
    assert.equal(marked.status, 0, marked.stderr);
    assert.match(marked.stdout, /^--foo\.gif: GIF89a$/m);
    const unmarked = runNode([cli, 'info', '--foo.gif'], { cwd: tmp });
    assert.equal(unmarked.status, 2);
    assert.match(unmarked.stderr, /unknown option --foo\.gif/);
  });

  const usage = [
    [['info', '--json=yes', fixture('tiny-7x3.gif')], /--json takes no value/],
    [['info', '-x', fixture('tiny-7x3.gif')], /unknown option -x/],
    [['info', '--raw', fixture('tiny-7x3.gif')], /info does not take --raw/],
    [['frames', '--scale', '2', fixture('tiny-7x3.gif'), path.join(os.tmpdir(), 'never-written')], /frames does not take --scale/],
    [['strip', fixture('tiny-7x3.gif'), path.join(os.tmpdir(), 'never-written.png'), '--scale'], /--scale needs a value/],
    [['strip', fixture('tiny-7x3.gif'), path.join(os.tmpdir(), 'never-written.png'), '--scale', '--quiet'], /--scale needs a value/],
    [['strip', fixture('tiny-7x3.gif'), path.join(os.tmpdir(), 'never-written.png'), '--scale=17'], /--scale takes an integer/],
    [['strip', fixture('tiny-7x3.gif')], /strip needs FILE\.gif and OUT\.png/],
    [['info', fixture('tiny-7x3.gif'), '--', '--json'], /info needs FILE\.gif/],
  ];
  for (const [args, message] of usage) {
    test(`usage error: ${args.map((a) => path.basename(a)).join(' ')}`, () => {
      const r = run(...args);
      assert.equal(r.status, 2);
      assert.equal(r.stdout, '');
      assert.match(r.stderr, message);
      assert.match(r.stderr, /Usage:/);
    });
  }

  test('--help and --version win over everything else before --', () => {
    assert.match(run('info', '--colour', '-h').stdout, /^Usage:/);
    assert.equal(run('frames', '--version').stdout.trim(), require('../../package.json').version);
    assert.equal(run('--', '--help').status, 2, 'after --, --help is a command');
  });
});

const { composeEach } = require('../..');

test('a frame that cannot be rendered: the frames before it written, then its error, exit 1', () => {
  // Two small frames, then one announced at 65535 × 65535: composited, only its part on the
  // screen is drawn; its own pixels (--raw) would need 16 GiB, far past the default limit,
  // and without a limit more than a Buffer holds.
  const small = writeGif({ width: 5, height: 5, globalTable: [[0, 0, 0], [255, 255, 255]], frames: [{ fill: 1 }, { left: 1, top: 1, width: 2, height: 2, fill: 0 }] });
  const huge = Buffer.from([0x2c, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 2, 2, 0x44, 0x5c, 0]);
  const file = path.join(tmp, 'unrenderable.gif');
  fs.writeFileSync(file, Buffer.concat([small.subarray(0, -1), huge, Buffer.from([0x3b])]));

  const gif = Decoder.decodePath(file);
  const screens = [...composeEach(gif)];
  assert.equal(screens.length, 3);
  const composited = path.join(tmp, 'unrenderable-composited');
  assert.equal(run('frames', file, composited).status, 0);
  screens.forEach((s, i) => assert.ok(readPng(path.join(composited, `frame-00${i}.png`)).data.equals(s.data), `frame ${i}`));

  let want;
  try {
    gif.frames[2].decode();
  } catch (e) {
    want = e;
  }
  assert.ok(want, 'the premise: the third frame cannot be rendered by itself');
  const refusals = [
    [[], 'gif-addon: GenericFailure: Image 2 of 65535 × 65535 pixels exceeds the limit of 268402689\n'],
    [['--max-pixels', 'Infinity'], `gif-addon: ${want.code}: ${want.message}\n`],
  ];
  for (const [limit, stderr] of refusals) {
    const out = path.join(tmp, `unrenderable-raw${limit.length}`);
    const r = run('frames', '--raw', ...limit, file, out);
    assert.equal(r.status, 1);
    assert.equal(r.stderr, stderr);
    assert.deepEqual(fs.readdirSync(out), ['frame-000.png', 'frame-001.png']);
  }
});

describe('limits', () => {
  // Each command counts what it holds against --max-pixels (default 16383 × 16383): frames the
  // screens it holds at once (composeEach's two and the queue for the encoder), --raw each
  // frame as it comes, strip the whole sheet; info makes no pixels. The files are hostile
  // uploads of a few bytes (support/hostile-files.js).
  const { files } = require('./support/hostile-files.js');
  const D = 268402689;
  const refusal = (message) => `gif-addon: GenericFailure: ${message}\n`;
  const held = (n, w, h, limit) =>
    `Composited frames hold ${n} screens of ${w} × ${h} at once, ${n * w * h} pixels, more than the limit of ${limit}`;
  const x63 = '63 images of 4096 × 4096 without data on a 4096 × 4096 screen';
  const tinyScreen = '64 images of 4096 × 4096 without codes on a 1 × 1 screen';
  const tinyOnHuge = '1000 images of 1 × 1 on a 16383 × 16383 screen';
  // [file, arguments after the file name and output, the refusal or null, the files written]
  const cases = [
    [x63, ['strip'], refusal(`A sheet of 258296 × 4096 pixels exceeds the limit of ${D}`), 0],
    [x63, ['frames', '--max-pixels', String(4096 * 4096)], refusal(held(3, 4096, 4096, 4096 * 4096)), 0],
    [x63, ['frames', '--raw', '--max-pixels', String(4096 * 4096 - 1)],
      refusal(`Image 0 of 4096 × 4096 pixels exceeds the limit of ${4096 * 4096 - 1}`), 0],
    [x63, ['info'], null, 0],
    [tinyOnHuge, ['frames'], refusal(held(3, 16383, 16383, D)), 0],
    [tinyOnHuge, ['strip'], refusal(`A sheet of 16386996 × 16383 pixels exceeds the limit of ${D}`), 0],
    [tinyScreen, ['frames', '--quiet'], null, 64],
    [tinyScreen, ['strip', '--quiet'], null, 1],
    [tinyScreen, ['frames', '--raw', '--max-pixels', '1000'], refusal('Image 0 of 4096 × 4096 pixels exceeds the limit of 1000'), 0],
  ];
  for (const [name, [command, ...options], stderr, written] of cases) {
    test(`${[command, ...options].join(' ')} of ${name}: ${stderr === null ? 'written' : 'refused, exit 1'}`, () => {
      const file = path.join(tmp, 'limits.gif');
      fs.writeFileSync(file, files[name]());
      const out = fs.mkdtempSync(path.join(tmp, 'limits-'));
      const target = command === 'strip' ? path.join(out, 'strip.png') : out;
      const r = run(command, file, ...(command === 'info' ? [] : [target]), ...options);
      assert.equal(r.stderr, stderr ?? '');
      assert.equal(r.status, stderr === null ? 0 : 1);
      assert.equal(fs.readdirSync(out).length, written);
    });
  }

  test('strip refuses a sheet wider than a PNG can be, whatever the limit', () => {
    // 2049 screens of 65535 × 1, scaled 16 times, 4 columns apart: 2148507632 columns.
    const u16 = (n) => [n & 255, n >> 8];
    const image = [0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 3, 0x44, 0x01, 0x00, 0];
    const bytes = Buffer.from([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, ...u16(65535), 1, 0, 0, 0, 0,
      ...new Array(2049).fill(image).flat(), 0x3b]);
    const file = path.join(tmp, 'wide.gif');
    fs.writeFileSync(file, bytes);
    const r = run('strip', file, path.join(tmp, 'wide.png'), '--scale', '16', '--max-pixels', 'Infinity');
    assert.equal(r.stderr, refusal('A sheet of 2148507632 × 16 pixels is larger than a PNG can be (2147483647 a side)'));
    assert.equal(r.status, 1);
    assert.equal(fs.existsSync(path.join(tmp, 'wide.png')), false);
  });

  const values = [['0'], ['-5'], ['many'], ['1e9'], ['']];
  for (const [value] of values) {
    test(`--max-pixels ${JSON.stringify(value)} is a usage error`, () => {
      const r = run('info', fixture('tiny-7x3.gif'), `--max-pixels=${value}`);
      assert.equal(r.status, 2);
      assert.match(r.stderr, /^gif-addon: --max-pixels takes a positive number or Infinity\n/);
    });
  }

  test('a limit that holds fewer screens shortens the queue, and every frame is still written', () => {
    // 30 screens of 64 × 64 and a limit of 4 screens: composeEach's two and a queue of two.
    const bytes = writeGif({ width: 64, height: 64, globalTable: [[0, 0, 0], [255, 255, 255]],
      frames: Array.from({ length: 30 }, (_, i) => ({ left: i, top: i, width: 2, height: 2, fill: i % 2 })) });
    const file = path.join(tmp, 'queue.gif');
    fs.writeFileSync(file, bytes);
    const want = [...require('../..').composeEach(Decoder.decodeBuffer(bytes))];
    const out = path.join(tmp, 'queue');
    const r = run('frames', file, out, '--quiet', '--max-pixels', String(4 * 64 * 64));
    assert.equal(r.status, 0, r.stderr);
    want.forEach((s, i) => assert.ok(readPng(path.join(out, `frame-${String(i).padStart(3, '0')}.png`)).data.equals(s.data), `frame ${i}`));
  });
});
