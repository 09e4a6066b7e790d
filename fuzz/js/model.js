'use strict';
// What the addon's objects should hold, kept apart from the addon: a seeded random generator,
// GIF files made from a recipe (whose records are known from the recipe itself), and reference
// renderings of a frame (decode()) and of an animation (compose) computed from those records.
//
// A model is plain data and never changes in place: an assignment replaces a field with a new
// frozen value, so models of frames can share their parts the way the addon's records share
// tables and code blocks.

const { writeGif } = require('../../test/js/support/gif-writer.js');

// ---- random numbers ---------------------------------------------------------------------------

// mulberry32: 32 bits of state, enough for a fuzzing schedule and reproducible everywhere.
function mulberry32(seed) {
  let a = seed >>> 0;
  return function next() {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A 32-bit seed from several integers (splitmix-style finaliser), so that op i of seed s has a
// stream of its own whatever the ops before it drew.
function mix(...parts) {
  let h = 0x9e3779b9;
  for (const p of parts) {
    h = Math.imul(h ^ (p >>> 0), 0x85ebca6b);
    h ^= h >>> 13;
    h = Math.imul(h, 0xc2b2ae35);
    h ^= h >>> 16;
    h = (h + Math.floor(p / 4294967296)) >>> 0;
  }
  return h >>> 0;
}

class Rng {
  constructor(seed) {
    this.next = mulberry32(seed);
  }
  float() {
    return this.next();
  }
  int(lo, hi) {
    // lo..hi inclusive
    return lo + Math.floor(this.next() * (hi - lo + 1));
  }
  chance(p) {
    return this.next() < p;
  }
  pick(list) {
    return list[Math.floor(this.next() * list.length)];
  }
  // entries: [[weight, value], ...]
  weighted(entries) {
    let total = 0;
    for (const [w] of entries) total += w;
    let r = this.next() * total;
    for (const [w, v] of entries) {
      r -= w;
      if (r < 0) return v;
    }
    return entries[entries.length - 1][1];
  }
  // Small numbers mostly, large ones sometimes.
  size(max) {
    return this.chance(0.8) ? this.int(0, Math.min(max, 16)) : this.int(0, max);
  }
}

// ---- records ------------------------------------------------------------------------------------

const LSD_FIELDS = [
  ['width', 'u32'],
  ['height', 'u32'],
  ['globalColorFlag', 'bool'],
  ['colorResolution', 'u32'],
  ['sortedFlag', 'bool'],
  ['globalColorSize', 'u32'],
  ['backgroundColorIndex', 'u32'],
  ['pixelAspectRatio', 'u32'],
];
const IM_FIELDS = [
  ['left', 'u32'],
  ['top', 'u32'],
  ['width', 'u32'],
  ['height', 'u32'],
  ['interlaceFlag', 'bool'],
  ['sortFlag', 'bool'],
];
const GCD_FIELDS = [
  ['disposalMethod', 'u32'],
  ['userInputFlag', 'bool'],
  ['transparentColorFlag', 'bool'],
  ['delayTime', 'u32'],
  ['transparentColorIndex', 'u32'],
];
const COLOR_FIELDS = [
  ['red', 'u32'],
  ['green', 'u32'],
  ['blue', 'u32'],
];
const RECORDS = { lsd: LSD_FIELDS, im: IM_FIELDS, gcd: GCD_FIELDS, color: COLOR_FIELDS };

const ZERO_GCD = Object.freeze({
  disposalMethod: 0,
  userInputFlag: false,
  transparentColorFlag: false,
  delayTime: 0,
  transparentColorIndex: 0,
});
const ZERO_IM = Object.freeze({ left: 0, top: 0, width: 0, height: 0, interlaceFlag: false, sortFlag: false });
const EMPTY_TABLE = Object.freeze([]);

const freezeRecord = (fields, values) => {
  const out = {};
  for (const [name] of fields) out[name] = values[name];
  return Object.freeze(out);
};
const freezeTable = (colors) => Object.freeze(colors.map((c) => freezeRecord(COLOR_FIELDS, c)));

// A frame's index stream: `bytes` (a Uint8Array) or, for images announced without data, `zeros`
// of `count` entries.
const streamOf = (bytes) => Object.freeze({ count: bytes.length, bytes, zeros: false });
const zeroStream = (count) => Object.freeze({ count, bytes: null, zeros: true });
// A stream of `count` entries whose values were never read (too long for an Array): only the
// refusals of what would render it can be checked.
const unknownStream = (count) => Object.freeze({ count, bytes: null, zeros: false, unknown: true });
const streamAt = (s, i) => (s.zeros ? 0 : s.bytes[i]);

function frameModel({ gcd = ZERO_GCD, im = ZERO_IM, colorTable = EMPTY_TABLE, stream, hasImage }) {
  return Object.freeze({ gcd, im, colorTable, stream: stream ?? streamOf(new Uint8Array(0)), hasImage });
}

const withField = (model, name, value) => Object.freeze({ ...model, [name]: value });

// ---- files from recipes -------------------------------------------------------------------------

function randomTable(rng, n) {
  const table = [];
  for (let i = 0; i < n; i += 1) table.push([rng.int(0, 255), rng.int(0, 255), rng.int(0, 255)]);
  return table;
}

// The table as the file stores it (padded with black to a power of two, at least 2).
function paddedTable(table) {
  let bits = 1;
  while (1 << bits < table.length) bits += 1;
  const out = [];
  for (let i = 0; i < 1 << bits; i += 1) {
    const [red, green, blue] = table[i] ?? [0, 0, 0];
    out.push({ red, green, blue });
  }
  return { colors: freezeTable(out), sizeField: bits - 1 };
}

// The writer's minimum code size for a table of `length` entries: the indices it can store are
// below 1 << size.
function codeSize(length) {
  let size = 2;
  while (1 << size < length) size += 1;
  return size;
}

function randomIndices(rng, n, limit) {
  const out = new Array(n);
  const style = rng.int(0, 3);
  let run = rng.int(0, limit - 1);
  for (let i = 0; i < n; i += 1) {
    if (style === 0) out[i] = rng.int(0, limit - 1);
    else if (style === 1) out[i] = (i * 7 + (i >> 3)) % limit;
    else {
      if (rng.chance(0.1)) run = rng.int(0, limit - 1);
      out[i] = run;
    }
  }
  return out;
}

// A NETSCAPE2.0 loop block, placed after the screen descriptor and global table.
function withLoopBlock(bytes, globalBytes, count) {
  const at = 13 + globalBytes;
  const block = Buffer.from([0x21, 0xff, 0x0b, ...Buffer.from('NETSCAPE2.0'), 3, 1, count & 255, count >> 8, 0]);
  return Buffer.concat([bytes.subarray(0, at), block, bytes.subarray(at)]);
}

// The records the decoder must read from the writer's recipe: a control block opens a frame, an
// image completes the open one or opens its own, and a control block with no image after it
// (another control block, or the trailer) stays a frame without image and with empty tables.
function modelOfRecipe(recipe, loopCount) {
  const global = recipe.globalTable ? paddedTable(recipe.globalTable) : null;
  const lsd = freezeRecord(LSD_FIELDS, {
    width: recipe.width,
    height: recipe.height,
    globalColorFlag: Boolean(global),
    colorResolution: global ? 7 : 0,
    sortedFlag: false,
    globalColorSize: global ? global.sizeField : 0,
    backgroundColorIndex: recipe.background ?? 0,
    pixelAspectRatio: 0,
  });
  const frames = [];
  let open = null;
  for (const f of recipe.frames) {
    if (f.gce !== false) {
      if (open) frames.push(frameModel({ gcd: open, hasImage: false }));
      const transparent = f.transparent ?? -1;
      open = freezeRecord(GCD_FIELDS, {
        disposalMethod: f.disposal ?? 0,
        userInputFlag: false,
        transparentColorFlag: transparent >= 0,
        delayTime: f.delay ?? 0,
        transparentColorIndex: Math.max(0, transparent),
      });
    }
    if (f.image === false) continue;
    const width = f.width ?? recipe.width;
    const height = f.height ?? recipe.height;
    const table = f.localTable ? paddedTable(f.localTable).colors : global ? global.colors : EMPTY_TABLE;
    const indices = f.indices ?? new Array(width * height).fill(f.fill ?? 0);
    frames.push(
      frameModel({
        gcd: open ?? ZERO_GCD,
        im: freezeRecord(IM_FIELDS, {
          left: f.left ?? 0,
          top: f.top ?? 0,
          width,
          height,
          interlaceFlag: Boolean(f.interlace),
          sortFlag: false,
        }),
        colorTable: table,
        stream: streamOf(Uint8Array.from(indices)),
        hasImage: true,
      }),
    );
    open = null;
  }
  if (open) frames.push(frameModel({ gcd: open, hasImage: false }));
  return Object.freeze({
    version: '89a',
    lsd,
    globalTable: global ? global.colors : EMPTY_TABLE,
    frames: Object.freeze(frames),
    loopCount,
  });
}

function fileOfRecipe(recipe, loopCount) {
  let bytes = writeGif(recipe);
  if (loopCount !== null) {
    const globalBytes = recipe.globalTable ? 3 * paddedTable(recipe.globalTable).colors.length : 0;
    bytes = withLoopBlock(bytes, globalBytes, loopCount);
  }
  return { bytes, model: modelOfRecipe(recipe, loopCount) };
}

// A small animation: sub-rectangles (some off the screen or empty), local and global tables,
// interlacing, every disposal method, transparency, frames without control block or image.
function randomAnimation(rng) {
  const width = rng.int(1, 40);
  const height = rng.int(1, 40);
  const globalTable = rng.chance(0.75) ? randomTable(rng, rng.int(1, rng.chance(0.5) ? 8 : 256)) : undefined;
  const frames = [];
  const n = rng.int(1, 7);
  for (let i = 0; i < n; i += 1) {
    const f = {};
    // Two draws: the second only when the first does not drop the control block.
    const noControlBlock = rng.chance(0.08);
    if (noControlBlock) f.gce = false;
    else if (rng.chance(0.08)) f.image = false;
    f.disposal = rng.weighted([
      [4, 0],
      [4, 1],
      [4, 2],
      [4, 3],
      [1, rng.int(4, 7)],
    ]);
    f.delay = rng.chance(0.3) ? rng.int(0, 2) : rng.int(0, 65535);
    const fw = rng.chance(0.1) ? 0 : rng.int(1, width + 6);
    const fh = rng.chance(0.1) ? 0 : rng.int(1, height + 6);
    f.width = fw;
    f.height = fh;
    f.left = rng.chance(0.5) ? 0 : rng.int(0, width + 4);
    f.top = rng.chance(0.5) ? 0 : rng.int(0, height + 4);
    if (rng.chance(0.35) || !globalTable) {
      if (rng.chance(0.85)) f.localTable = randomTable(rng, rng.int(1, rng.chance(0.5) ? 16 : 256));
    }
    f.interlace = rng.chance(0.3);
    const tableLength = (f.localTable ?? globalTable ?? []).length;
    const limit = 1 << codeSize(tableLength);
    if (rng.chance(0.35)) f.transparent = rng.int(0, limit - 1);
    f.indices = randomIndices(rng, fw * fh, limit);
    frames.push(f);
  }
  const recipe = { width, height, globalTable, background: rng.int(0, 255), frames };
  const loopCount = rng.chance(0.4) ? rng.int(0, 65535) : null;
  return { name: 'animation', ...fileOfRecipe(recipe, loopCount) };
}

// Many frames of 0 x 0 (or 1 x 1) pixels sharing one global table: reading `frames` copies a
// share of the table into each.
function manyFrames(rng, count) {
  const globalTable = randomTable(rng, rng.pick([2, 16, 256]));
  const one = rng.chance(0.5);
  const frames = [];
  for (let i = 0; i < count; i += 1) {
    frames.push({
      width: one ? 1 : 0,
      height: one ? 1 : 0,
      indices: one ? [i & 1] : [],
      delay: i & 0xff,
      disposal: i % 4,
      gce: i % 5 !== 4,
    });
  }
  return { name: `${count} frames sharing a table`, ...fileOfRecipe({ width: 2, height: 2, globalTable, frames }, null) };
}

// ---- hostile files, as the bytes of bench/bombs.mjs ----------------------------------------------

const u16 = (n) => [n & 255, n >> 8];
const bombHeader = (w, h) => Buffer.from([...Buffer.from('GIF89a'), ...u16(w), ...u16(h), 0, 0, 0]);
const bombImage = (w, h) => Buffer.from([0x2c, 0, 0, 0, 0, ...u16(w), ...u16(h), 0, 2, 0]);
const bombGce = Buffer.from([0x21, 0xf9, 4, 0, 10, 0, 0, 0]);

// `count` images of w x h with no data at all: each frame holds w x h zero indices.
function hugeWithoutData(w, h, count, screen = 1) {
  const blocks = [];
  for (let i = 0; i < count; i += 1) blocks.push(bombImage(w, h));
  const bytes = Buffer.concat([bombHeader(screen, screen), ...blocks, Buffer.from([0x3b])]);
  const frame = frameModel({
    im: freezeRecord(IM_FIELDS, { left: 0, top: 0, width: w, height: h, interlaceFlag: false, sortFlag: false }),
    stream: zeroStream(w * h),
    hasImage: true,
  });
  const model = Object.freeze({
    version: '89a',
    lsd: freezeRecord(LSD_FIELDS, {
      width: screen,
      height: screen,
      globalColorFlag: false,
      colorResolution: 0,
      sortedFlag: false,
      globalColorSize: 0,
      backgroundColorIndex: 0,
      pixelAspectRatio: 0,
    }),
    globalTable: EMPTY_TABLE,
    frames: Object.freeze(new Array(count).fill(frame)),
    loopCount: null,
  });
  return { name: `${count} x ${w}x${h} without data on ${screen}x${screen}`, bytes, model };
}

// `count` control blocks and no image: as many frames without image.
function controlBlocksOnly(count) {
  const bytes = Buffer.concat([bombHeader(16, 16), ...new Array(count).fill(bombGce), Buffer.from([0x3b])]);
  const gcd = freezeRecord(GCD_FIELDS, { ...ZERO_GCD, delayTime: 10 });
  const model = Object.freeze({
    version: '89a',
    lsd: freezeRecord(LSD_FIELDS, {
      width: 16,
      height: 16,
      globalColorFlag: false,
      colorResolution: 0,
      sortedFlag: false,
      globalColorSize: 0,
      backgroundColorIndex: 0,
      pixelAspectRatio: 0,
    }),
    globalTable: EMPTY_TABLE,
    frames: Object.freeze(new Array(count).fill(frameModel({ gcd, hasImage: false }))),
    loopCount: null,
  });
  return { name: `${count} control blocks without image`, bytes, model };
}

// ---- reference renderings -------------------------------------------------------------------------

const clamp255 = (v) => Math.min(v, 255);

// frame.decode(): each index's colour, opaque; the transparent index (flag set, inside the table)
// keeps its colour with alpha 0; an index past the table is transparent black.
function renderFrame(f) {
  const n = f.stream.count;
  const out = Buffer.alloc(n * 4);
  const table = f.colorTable;
  const entries = Math.min(table.length, 256);
  const palette = new Uint8Array(256 * 4);
  for (let i = 0; i < entries; i += 1) {
    palette[4 * i] = clamp255(table[i].red);
    palette[4 * i + 1] = clamp255(table[i].green);
    palette[4 * i + 2] = clamp255(table[i].blue);
    palette[4 * i + 3] = 255;
  }
  const t = f.gcd.transparentColorIndex;
  if (f.gcd.transparentColorFlag && t < entries) palette[4 * t + 3] = 0;
  for (let i = 0; i < n; i += 1) {
    const v = streamAt(f.stream, i);
    out[4 * i] = palette[4 * v];
    out[4 * i + 1] = palette[4 * v + 1];
    out[4 * i + 2] = palette[4 * v + 2];
    out[4 * i + 3] = palette[4 * v + 3];
  }
  return out;
}

// The compositor, one frame at a time (composeEach feeds it as the generator reads frames):
// frames without image make no screen; a frame's index stream lies in rows of im.width (its
// positions past the stream's end are not drawn); the table's colours are drawn opaque, indices
// past the table opaque black, the transparent index (flag set, below 256) not at all; disposal 2
// clears the frame's clipped rectangle before the next frame, 3 restores what it covered.
class ReferenceCompositor {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.screen = null; // made by the first frame that makes a screen
    this.pending = null; // { method, rect }
    this.saved = null;
  }

  static clip(im, width, height) {
    const x0 = Math.min(im.left, width);
    const y0 = Math.min(im.top, height);
    const x1 = Math.min(im.left + im.width, width);
    const y1 = Math.min(im.top + im.height, height);
    return { x0, y0, x1, y1, empty: x1 <= x0 || y1 <= y0 };
  }

  // The screen after frame f, a new Buffer; undefined when f makes no screen.
  step(f) {
    if (!f.hasImage) return undefined;
    if (this.screen === null) this.screen = new Uint8Array(this.width * this.height * 4);
    const { width: w, height: h, screen } = this;
    const p = this.pending;
    if (p && !p.rect.empty) {
      for (let y = p.rect.y0; y < p.rect.y1; y += 1) {
        if (p.method === 2) {
          screen.fill(0, (y * w + p.rect.x0) * 4, (y * w + p.rect.x1) * 4);
        } else if (p.method === 3 && this.saved) {
          const rw = p.rect.x1 - p.rect.x0;
          screen.set(this.saved.subarray((y - p.rect.y0) * rw * 4, (y - p.rect.y0 + 1) * rw * 4), (y * w + p.rect.x0) * 4);
        }
      }
    }
    const r = ReferenceCompositor.clip(f.im, w, h);
    let saved = null;
    if (!r.empty) {
      const rw = r.x1 - r.x0;
      if (f.gcd.disposalMethod === 3) {
        saved = new Uint8Array(rw * (r.y1 - r.y0) * 4);
        for (let y = r.y0; y < r.y1; y += 1) {
          saved.set(screen.subarray((y * w + r.x0) * 4, (y * w + r.x1) * 4), (y - r.y0) * rw * 4);
        }
      }
      const table = f.colorTable;
      const entries = Math.min(table.length, 256);
      const transparent = f.gcd.transparentColorFlag && f.gcd.transparentColorIndex < 256 ? f.gcd.transparentColorIndex : -1;
      const count = f.stream.count;
      for (let y = r.y0; y < r.y1; y += 1) {
        const fy = y - f.im.top;
        for (let x = r.x0; x < r.x1; x += 1) {
          const pos = fy * f.im.width + (x - f.im.left);
          if (pos >= count) break;
          const v = streamAt(f.stream, pos);
          if (v === transparent) continue;
          const d = (y * w + x) * 4;
          if (v < entries) {
            screen[d] = clamp255(table[v].red);
            screen[d + 1] = clamp255(table[v].green);
            screen[d + 2] = clamp255(table[v].blue);
          } else {
            screen[d] = 0;
            screen[d + 1] = 0;
            screen[d + 2] = 0;
          }
          screen[d + 3] = 255;
        }
      }
    }
    this.pending = { method: f.gcd.disposalMethod, rect: r };
    this.saved = saved;
    return Buffer.from(screen);
  }
}

// compose(): [{ index, data, width, height, delayTime, delay }] for the frames that make screens.
function composeModel(lsd, frames) {
  const c = new ReferenceCompositor(lsd.width, lsd.height);
  const out = [];
  frames.forEach((f, index) => {
    const data = c.step(f);
    if (data !== undefined) {
      out.push({ index, data, width: lsd.width, height: lsd.height, delayTime: f.gcd.delayTime, delay: f.gcd.delayTime * 10 });
    }
  });
  return out;
}

// ---- costs and refusals, as the addon decides them --------------------------------------------

const MAX_BUFFER = 2 ** 32; // the most one Buffer, and one call, may hold
const MAX_ARRAY = 134217725; // the longest index stream the addon turns into an Array
const DEFAULT_PIXELS = 16383 * 16383;

const shownCount = (frames) => frames.reduce((n, f) => n + (f.hasImage ? 1 : 0), 0);

// decode() / decodeFrames(): refused when a frame's RGBA, or all of them, pass 4 GiB.
function renderRefusal(frames) {
  let total = 0;
  for (const f of frames) {
    if (f.stream.count * 4 > MAX_BUFFER) return true;
    total += f.stream.count * 4;
  }
  return total > MAX_BUFFER;
}
const renderBytes = (frames) => frames.reduce((n, f) => n + f.stream.count * 4, 0);

// compose(): every screen at once; composeEach: one screen at a time.
const composeRefusal = (lsd, frames) => shownCount(frames) * lsd.width * lsd.height * 4 > MAX_BUFFER;
const composeEachRefusal = (lsd) => lsd.width * lsd.height * 4 > MAX_BUFFER;
const composeBytes = (lsd, frames) => shownCount(frames) * lsd.width * lsd.height * 4;
// What drawing costs besides the screens: every visible value of every frame.
const composeWork = (lsd, frames) =>
  frames.reduce((n, f) => n + Math.min(f.stream.count, lsd.width * lsd.height) + lsd.width * lsd.height, 0);

// The pixel limit of the asynchronous calls: the screen, then each stream's pixels.
function limitRefusal(lsd, frames, limit) {
  if (lsd.width * lsd.height > limit) return true;
  return frames.some((f) => f.stream.count > limit);
}

module.exports = {
  Rng,
  mix,
  RECORDS,
  LSD_FIELDS,
  IM_FIELDS,
  GCD_FIELDS,
  COLOR_FIELDS,
  freezeRecord,
  freezeTable,
  streamOf,
  zeroStream,
  unknownStream,
  streamAt,
  frameModel,
  withField,
  randomAnimation,
  manyFrames,
  hugeWithoutData,
  controlBlocksOnly,
  renderFrame,
  ReferenceCompositor,
  composeModel,
  renderRefusal,
  renderBytes,
  composeRefusal,
  composeEachRefusal,
  composeBytes,
  composeWork,
  limitRefusal,
  shownCount,
  MAX_ARRAY,
  DEFAULT_PIXELS,
};
