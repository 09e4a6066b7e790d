'use strict';
// compose(): every frame drawn over what the previous ones left, as browsers play a GIF.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');
const { Decoder, compose, composeEach, playbackDelay } = require('../..');
const { root, addon, fixture, runNode, skipWasm, callCap } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');

const imagemagickDir = fixture('imagemagick');

// ImageMagick's -coalesce frames (test/fixtures/imagemagick-frames.sh). ImageMagick starts from a screen
// filled with the background colour where browsers, and compose, start from a transparent one,
// so a pixel that compose leaves transparent may be the background colour there. The hand-made
// GIFs use a background colour that no frame draws, so this cannot hide a wrong pixel.
describe('compose matches ImageMagick -coalesce', () => {
  const gifs = ['anim-local-tables', 'anim-plain', 'anim-optimized', 'anim-interlaced', 'disposal-full-first',
    'disposal-partial'].map((n) => fixture(`${n}.gif`));
  for (const file of gifs) {
    test(path.basename(file), () => {
      const gif = Decoder.decodePath(file);
      const { width, height, backgroundColorIndex } = gif.lsd;
      const bg = gif.globalTable[backgroundColorIndex];
      const screens = compose(gif);
      const name = path.basename(file, '.gif');
      const refs = fs.readdirSync(imagemagickDir).filter((f) => f.startsWith(`${name}-`));
      assert.equal(screens.length, refs.length);
      screens.forEach((screen, i) => {
        const ref = PNG.sync.read(fs.readFileSync(path.join(imagemagickDir, `${name}-${i}.png`)));
        assert.deepEqual([ref.width, ref.height], [width, height]);
        for (let p = 0; p < width * height * 4; p += 4) {
          const mine = [...screen.data.subarray(p, p + 4)];
          const theirs = [...ref.data.subarray(p, p + 4)];
          const where = `frame ${i} pixel (${(p / 4) % width}, ${Math.floor(p / 4 / width)})`;
          if (mine[3] === 0) {
            assert.deepEqual(mine, [0, 0, 0, 0], where);
            const isBackground = theirs[3] === 255 && theirs[0] === bg.red && theirs[1] === bg.green && theirs[2] === bg.blue;
            assert.ok(theirs[3] === 0 || isBackground, `${where}: transparent here, ImageMagick has ${theirs}`);
          } else {
            assert.deepEqual(mine, theirs, where);
          }
        }
      });
    });
  }
});

// Hand-made cases on a 4×3 screen. Grids name the colours: W R G B, '#' opaque black (a pixel
// without a colour), '.' transparent.
const palette = { W: [255, 255, 255], R: [255, 0, 0], G: [0, 255, 0], B: [0, 0, 255] };
const table = Object.values(palette);
const letter = Object.fromEntries(Object.entries(palette).map(([k, [r, g, b]]) => [`${r},${g},${b},255`, k]));
const W = 0;
const R = 1;
const G = 2;
const B = 3;
const fill = (w, h, index) => new Array(w * h).fill(index);

function grids(gifSpec) {
  const gif = Decoder.decodeBuffer(writeGif({ width: 4, height: 3, globalTable: table, ...gifSpec }));
  return compose(gif).map(({ data, width, height }) => {
    const rows = [];
    for (let y = 0; y < height; y += 1) {
      let row = '';
      for (let x = 0; x < width; x += 1) {
        const p = (y * width + x) * 4;
        const key = [...data.subarray(p, p + 4)].join(',');
        row += key === '0,0,0,0' ? '.' : key === '0,0,0,255' ? '#' : (letter[key] ?? '?');
      }
      rows.push(row);
    }
    return rows.join(' ');
  });
}

describe('disposal of a frame, seen on the next one', () => {
  // A white screen, a red 2×2 square at (1,1) with the disposal under test, then a green pixel
  // at (0,0) that does not touch the square.
  const after = { 0: 'GWWW WRRW WRRW', 1: 'GWWW WRRW WRRW', 2: 'GWWW W..W W..W', 3: 'GWWW WWWW WWWW' };
  for (let disposal = 0; disposal <= 7; disposal += 1) {
    test(`disposal ${disposal}`, () => {
      const shown = grids({
        frames: [
          { disposal: 1, indices: fill(4, 3, W) },
          { disposal, left: 1, top: 1, width: 2, height: 2, indices: fill(2, 2, R) },
          { disposal: 1, width: 1, height: 1, indices: [G] },
        ],
      });
      assert.deepEqual(shown, ['WWWW WWWW WWWW', 'WWWW WRRW WRRW', after[disposal] ?? after[1]]);
    });
  }
});

describe('compose cases', () => {
  const cases = [
    {
      name: 'the screen starts transparent; the background colour is not drawn',
      gif: { background: B, frames: [{ left: 1, top: 1, width: 2, height: 1, indices: [R, G] }] },
      want: ['.... .RG. ....'],
    },
    {
      name: 'transparent pixels leave what is below',
      gif: {
        frames: [
          { disposal: 1, indices: fill(4, 3, B) },
          { disposal: 1, transparent: W, indices: [R, W, W, R, W, R, R, W, W, W, W, W] },
        ],
      },
      want: ['BBBB BBBB BBBB', 'RBBR BRRB BBBB'],
    },
    {
      name: 'disposal 3 on the first frame restores a transparent screen',
      gif: {
        frames: [
          { disposal: 3, width: 2, height: 2, indices: fill(2, 2, R) },
          { disposal: 1, left: 3, top: 2, width: 1, height: 1, indices: [G] },
        ],
      },
      want: ['RR.. RR.. ....', '.... .... ...G'],
    },
    {
      name: 'disposal 3 restores what a disposal 2 cleared, and stacked 3s restore in turn',
      gif: {
        frames: [
          { disposal: 1, indices: fill(4, 3, W) },
          { disposal: 2, width: 2, height: 3, indices: fill(2, 3, B) },
          { disposal: 3, left: 1, width: 2, height: 2, indices: fill(4, 1, R) },
          { disposal: 3, left: 2, top: 1, width: 2, height: 2, indices: fill(4, 1, G) },
          { disposal: 1, left: 3, width: 1, height: 1, indices: [B] },
        ],
      },
      want: ['WWWW WWWW WWWW', 'BBWW BBWW BBWW', '.RRW .RRW ..WW', '..WW ..GG ..GG', '..WB ..WW ..WW'],
    },
    {
      name: 'frames are clipped to the screen, and disposal 2 clears only the part on it',
      gif: {
        frames: [
          { disposal: 1, indices: fill(4, 3, W) },
          { disposal: 2, left: 2, top: 1, width: 3, height: 3, indices: [R, G, B, G, B, R, B, R, G] },
          { disposal: 1, left: 4, top: 0, width: 2, height: 2, indices: fill(4, 1, R) },
          { disposal: 1, left: 0, top: 3, width: 1, height: 1, indices: [R] },
        ],
      },
      want: ['WWWW WWWW WWWW', 'WWWW WWRG WWGB', 'WWWW WW.. WW..', 'WWWW WW.. WW..'],
    },
    {
      name: 'an interlaced frame at an offset',
      gif: { frames: [{ interlace: true, left: 1, width: 3, height: 3, indices: [R, G, B, G, B, R, B, R, G] }] },
      want: ['.RGB .GBR .BRG'],
    },
    {
      name: 'a frame without any colour table draws black where its pixels are',
      gif: {
        globalTable: undefined,
        frames: [
          { disposal: 1, localTable: table, indices: fill(4, 3, G) },
          { disposal: 1, left: 1, top: 1, width: 2, height: 1, indices: [0, 1] },
        ],
      },
      want: ['GGGG GGGG GGGG', 'GGGG G##G GGGG'],
    },
    {
      name: 'indices past the table draw black; the transparent index draws nothing, even past the table',
      gif: {
        globalTable: table.slice(0, 2),
        frames: [
          { disposal: 1, indices: fill(4, 3, R) },
          { disposal: 1, transparent: 3, left: 0, top: 2, width: 4, height: 1, indices: [2, 3, 0, 2] },
        ],
      },
      want: ['RRRR RRRR RRRR', 'RRRR RRRR #RW#'],
    },
  ];
  for (const c of cases) test(c.name, () => assert.deepEqual(grids(c.gif), c.want));
});

describe('compose results', () => {
  test('each screen is its own full-size buffer with its delay, also from composeEach', () => {
    const gif = Decoder.decodeBuffer(
      writeGif({
        width: 3,
        height: 2,
        globalTable: table,
        frames: [
          { disposal: 1, delay: 0, indices: fill(3, 2, R) },
          { disposal: 1, delay: 7, width: 1, height: 1, indices: [G] },
        ],
      }),
    );
    const screens = compose(gif);
    assert.deepEqual(
      screens.map(({ index, width, height, delayTime, delay, data }) => [index, width, height, delayTime, delay, data.length]),
      [
        [0, 3, 2, 0, 0, 24],
        [1, 3, 2, 7, 70, 24],
      ],
    );
    screens[1].data.fill(9);
    assert.deepEqual([...screens[0].data.subarray(0, 4)], [255, 0, 0, 255]);
    const lazy = [...composeEach(gif)];
    assert.deepEqual(lazy.map((s) => s.data), compose(gif).map((s) => s.data));
  });

  test('frame pixels at any byte offset compose the same', () => {
    // decode() may hand out views into a larger allocation; compose must not assume alignment.
    const gif = Decoder.decodePath(fixture('anim-optimized.gif'));
    const frames = gif.frames.map((f) => ({
      gcd: f.gcd,
      im: f.im,
      decode() {
        const pixels = f.decode();
        const shifted = Buffer.alloc(pixels.length + 1);
        pixels.copy(shifted, 1);
        return shifted.subarray(1);
      },
    }));
    const shifted = compose({ lsd: gif.lsd, frames });
    assert.deepEqual(shifted.map((s) => s.data), compose(gif).map((s) => s.data));
  });

  test('a control extension without an image makes no screen; the others keep their index', () => {
    const gif = Decoder.decodePath(fixture('gce-without-image.gif'));
    assert.equal(gif.frames.length, 2);
    const screens = compose(gif);
    assert.deepEqual(
      screens.map((s) => [s.index, s.delayTime]),
      [[1, 20]],
    );
    assert.deepEqual([...composeEach(gif)], screens);
  });

  test('frames given as Frame instances compose as their Gif does; other objects from decode()', () => {
    for (const name of ['anim-optimized.gif', 'gce-without-image.gif', 'no-global-table.gif', 'interlaced.gif']) {
      const gif = Decoder.decodePath(fixture(name));
      const want = compose(gif);
      assert.deepEqual(compose({ lsd: gif.lsd, frames: gif.frames }), want, name);
      assert.deepEqual([...composeEach({ lsd: gif.lsd, frames: gif.frames })], want, name);
    }
    // Drawn from RGBA, a pixel decode() makes transparent (no colour) is not drawn.
    const gif = Decoder.decodePath(fixture('no-global-table.gif'));
    const frames = gif.frames.map((f) => ({ gcd: f.gcd, im: f.im, decode: () => f.decode() }));
    const fromRgba = compose({ lsd: gif.lsd, frames });
    assert.equal(fromRgba.length, gif.frames.length);
    assert.deepEqual(
      fromRgba.map((s) => s.data),
      gif.frames.map((_, i) => compose({ lsd: gif.lsd, frames: frames.slice(0, i + 1) }).at(-1).data),
    );
  });

  test('a frames array is read only up to its first element that is not a Frame', () => {
    // Sparse and huge arrays included: nothing past that element is visited. One that is no
    // object at all (a hole) is refused there; a plain object is drawn from its decode().
    const [frame] = Decoder.decodePath(fixture('anim-plain.gif')).frames;
    const hole = { code: 'InvalidArg', message: 'Expected a frame at index `0`, got Undefined' };
    const cases = [
      ['a hole', [], hole, hole],
      ['a plain object after a Frame', [frame, {}], null, TypeError],
    ];
    for (const [name, head, start, drawn] of cases) {
      const frames = [...head];
      frames.length = 2 ** 32 - 1;
      const visited = [];
      Object.defineProperty(frames, 1000, { get: () => visited.push(1000) });
      if (start === null) assert.equal(addon.composeStart(1, 1, frames), null, name);
      else assert.throws(() => addon.composeStart(1, 1, frames), start, name);
      assert.throws(() => compose({ lsd: { width: 1, height: 1 }, frames }), name);
      assert.throws(() => [...composeEach({ lsd: { width: 1, height: 1 }, frames })], drawn, name);
      assert.deepEqual(visited, [], name);
    }
  });

  test('composeEach decodes a frame only when its screen is asked for', () => {
    const gif = Decoder.decodePath(fixture('anim-plain.gif'));
    const frames = gif.frames;
    const screens = composeEach({ lsd: gif.lsd, frames });
    const first = screens.next().value;
    // The frames after the first may change until their screens are asked for.
    frames[1].colorTable = frames[1].colorTable.map(() => ({ red: 1, green: 2, blue: 3 }));
    const second = screens.next().value;
    assert.equal(first.index, 0);
    assert.notDeepEqual(second.data, compose(gif)[1].data);
  });

  test('the native entry points refuse what they did not make, with coded Errors', () => {
    const gif = Decoder.decodePath(fixture('anim-plain.gif'));
    const [frame] = gif.frames;
    assert.deepEqual(Object.keys(addon).sort(), ['Decoder', 'Frame', 'Gif']);
    assert.equal(addon.composeGif({ lsd: gif.lsd, frames: [] }), undefined);
    assert.equal(addon.composeStart(2, 2, [frame, {}]), null);
    assert.throws(() => addon.composeFrame(addon.composeStart(2, 2, [frame]), {}, 0), { code: 'InvalidArg' });
    const refused = { code: 'InvalidArg', message: 'Not a compose state' };
    const state = addon.composeStart(2, 2, [frame]);
    const notStates = [
      ['a plain object shaped as the old state', { pending: new Uint32Array(7), screen: undefined, saved: undefined }],
      ['an object made from a state', Object.create(state)],
      ['a Frame', frame],
      ['a number', 5],
    ];
    for (const [name, value] of notStates) assert.throws(() => addon.composeFrame(value, frame, 0), refused, name);
  });

  test('a composeEach state cannot be tampered with: its screen and saved area are out of reach', () => {
    // Frames that restore (disposal 3) what the frames before them left, over a screen kept
    // between the steps; whatever a script sets on the state, the steps draw what compose does.
    const gif = Decoder.decodeBuffer(
      writeGif({
        width: 4,
        height: 3,
        globalTable: table,
        frames: [
          { disposal: 1, indices: fill(4, 3, W) },
          { disposal: 3, left: 1, top: 1, width: 2, height: 2, indices: fill(2, 2, R) },
          { disposal: 3, left: 2, width: 2, height: 2, indices: fill(2, 2, G) },
          { disposal: 1, width: 1, height: 1, indices: [B] },
        ],
      }),
    );
    const want = compose(gif).map((s) => s.data);
    const frames = gif.frames;
    const state = addon.composeStart(4, 3, frames);
    const drawn = [];
    frames.forEach((frame, i) => {
      Object.assign(state, { screen: Buffer.alloc(48, 9), saved: Buffer.alloc(16, 9), pending: new Uint32Array(7).fill(9) });
      drawn.push(addon.composeFrame(state, frame, i).data);
    });
    assert.deepEqual(drawn, want);
  });

  test('playbackDelay: browsers play 0 and 1 as 100 ms', () => {
    assert.deepEqual([0, 1, 2, 10, 150].map(playbackDelay), [100, 100, 20, 100, 1500]);
  });
});

describe('composeEach across collections', () => {
  // Between two steps only the state keeps the screen and the area a disposal 3 saved: a
  // collection there, and junk over the memory it freed, must not reach the next screen.
  test('the screen and the saved area survive collections between the steps', () => {
    const frames = [
      { disposal: 1, indices: fill(40, 30, W) },
      ...Array.from({ length: 12 }, (_, k) => ({
        disposal: k % 2 ? 3 : 2,
        left: (k * 7) % 30,
        top: (k * 5) % 20,
        width: 10,
        height: 10,
        indices: fill(10, 10, 1 + (k % 3)),
      })),
      { disposal: 1, indices: fill(40, 30, R), width: 40, height: 30, transparent: W },
    ];
    const bytes = writeGif({ width: 40, height: 30, globalTable: table, frames });
    const r = runNode(['--expose-gc', '-e', `
      const { Decoder, compose, composeEach } = require('./index.js');
      const gif = Decoder.decodeBuffer(Buffer.from(${JSON.stringify([...bytes])}));
      const want = compose(gif).map((s) => s.data);
      const same = [];
      for (const [i, s] of [...composeEach({ lsd: gif.lsd, frames: gif.frames })].entries()) same.push(s.data.equals(want[i]));
      let junk;
      for (const s of composeEach(gif)) {
        gc();
        junk = Array.from({ length: 64 }, (_, i) => Buffer.alloc(4800 + (i % 4) * 400, 0xa5));
        same.push(s.data.equals(want[s.index]));
      }
      console.log(JSON.stringify(same));
    `]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), new Array(28).fill(true));
  });
});

// Frames or screens far larger than what is shown, in a child process whose memory is read.
describe('memory in proportion to what is shown', () => {
  const r = runNode([path.join(__dirname, 'support', 'compose-child.js'), root, fixture('huge-dimensions.gif')]);
  const findings = r.status === 0 ? JSON.parse(r.stdout) : [];
  const find = (name) => findings.find((f) => f.name === name) ?? {};
  const few = 16 << 20;
  const blue = [0, 0, 255, 255];
  const red = [255, 0, 0, 255];

  test('the process survives every case', () => assert.equal(r.status, 0, r.stderr));

  test('screens that pass 4 GiB together are refused before any is drawn; composeEach draws them', { skip: skipWasm.rss }, () => {
    for (const [name, n, side] of [
      ['20 images of 1 x 1 on 8192 x 8192', 20, 8192],
      ['70 images of 1 x 1 on 4096 x 4096', 70, 4096],
    ]) {
      const f = find(name);
      const bytes = n * side * side * 4;
      assert.deepEqual(f.composeError, {
        code: 'GenericFailure',
        message: `Cannot compose ${n} screens of ${side} × ${side}: they need ${bytes} bytes, more than 4294967296 in one call`,
        isError: true,
      });
      assert.ok(f.composeGrowth < few, `${name}: resident memory grew by ${f.composeGrowth}`);
      assert.deepEqual(
        f.each.map((s) => [s.index, s.bytes, s.first[0]]),
        [
          [0, side * side * 4, blue],
          [1, side * side * 4, blue],
        ],
        name,
      );
      // The screen kept between steps and the two yielded, at most.
      assert.ok(f.eachGrowth < 3.5 * side * side * 4, `${name}: resident memory grew by ${f.eachGrowth}`);
    }
  });

  test('a screen no Buffer can hold is refused with a coded Error', () => {
    const f = find('huge-dimensions.gif');
    assert.deepEqual(f.composeError, {
      code: 'GenericFailure',
      message: `Cannot compose 1 screen of 65535 × 65535: it needs 17179344900 bytes, more than ${callCap} in one call`,
      isError: true,
    });
    assert.deepEqual(f.eachError, {
      code: 'GenericFailure',
      message:
        `Cannot compose screens of 65535 × 65535: each needs 17179344900 bytes, more than this package makes in one Buffer (${callCap} bytes)`,
      isError: true,
    });
  });

  test('frames far larger than the screen decode onto its visible part only', () => {
    const transparent = [0, 0, 0, 0];
    for (const [name, count, first] of [
      ['4 images of 16384 x 16384 on 10 x 10', 4, [blue, blue, red]],
      ['4 interlaced images of 16384 x 16384 on 10 x 10', 4, [transparent, blue, blue]],
      ['one image of 65535 x 65535 on 10 x 10', 1, [blue, blue, red]],
    ]) {
      const f = find(name);
      assert.equal(f.composeError, undefined, name);
      assert.deepEqual(
        f.screens,
        Array.from({ length: count }, (_, index) => ({ index, bytes: 400, first })),
        name,
      );
      assert.deepEqual(f.each, f.screens.slice(0, 2), name);
      assert.ok(f.composeGrowth < few, `${name}: resident memory grew by ${f.composeGrowth}`);
      assert.ok(f.eachGrowth < few, `${name}: resident memory grew by ${f.eachGrowth}`);
    }
  });
});
