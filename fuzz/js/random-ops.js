#!/usr/bin/env node
'use strict';
// Seeded random operations on the addon through its JavaScript API, for sanitizer builds:
//
//   node --expose-gc fuzz/js/random-ops.js --seed N --ops M [--addon FILE] [--trace] [options]
//
// fuzz/js/run.sh runs it in parallel over consecutive seeds against the ASan build (with the
// sanitizer runtime preloaded and a heap of 1.5 GB) and replays a seed: see there.
// Several copies of the package live in the process (the same .node required again after
// require.cache is cleared, through a hard link, and as a copy of the file), and objects of one
// copy go through the setters, accessors, compose and asynchronous calls of another. Inputs are
// the fixtures, GIFs written from random recipes (whose records are known from the recipe) and
// hostile files (huge images without data, thousands of frames sharing a table). Between calls
// and inside getters, hostile signals, detached and shrunk inputs, collections (gc()) and junk
// Buffers that take the freed memory.
//
// Each op draws from a generator of its own (seed, op index), so op i does the same whatever the
// timing of the asynchronous calls before it. An op passes when its result equals what the
// models say (the recipe's records, reference renderings of decode() and compose in model.js,
// or a fresh decode of the same bytes), or when it throws or rejects an Error with a string
// `code` (for a call that mixes copies: `InvalidArg`, or a refusal the models predict). Anything
// else is a failure: printed at once on stderr as `FAIL kind #op name: detail`, and listed in the
// `FUZZ-RESULT {json}` line written to stdout at the end. The exit status is 1 after failures;
// a sanitizer report or a crash ends the process on the spot (fuzz/js/run.sh reads those).
//
// --ops        operations to run (default 1000); --until stops earlier at that time
// --addon      the .node file (default $GIF_ADDON, else build/gif_addon.node)
// --trace      print each op on stderr before it runs
// --progress   file that holds the index and name of the op running, for a driver to read
//              after a crash or a timeout
// --tmp DIR    where the run's files go (the input files of decodePath, the linked and copied
//              .node); default the system's temporary folder
// --slow-weight weight of the ops that take minutes or gigabytes on today's code, in a total of
//              about 130 (default 0.005: one op in 26,000 loops over a 2^32 - 1 element array; the
//              134-million index stream, which ends in seconds under the driver's heap limit,
//              has four times the weight; 0 skips both)
// --copies     copies of the package loaded at the start, 1 to 4 (default 4; 1: no op mixes copies)
// --exclude    ops to leave out, by name (decodeAsync,composeObject,...): for narrowing a failure down
// --only       the ops to run, by name; the others are left out
// --no-detach  never detach or shrink the input of decodeAsync
// --rss-limit-mb  resident memory at which a watchdog thread kills the process, after printing
//              `FUZZ-RSS-LIMIT` and the op on stderr (default 3072; 0: no watchdog)

const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const path = require('node:path');
const { isNativeError } = require('node:util').types;
const vm = require('node:vm');
const { Worker } = require('node:worker_threads');

const M = require('./model.js');

const { Rng, mix } = M;

// ---- command line -------------------------------------------------------------------------------

function parseArgs(argv) {
  const out = {
    seed: 1,
    ops: 1000,
    addon: undefined,
    trace: false,
    until: Infinity,
    progress: undefined,
    tmp: undefined,
    slowWeight: 0.005,
    copies: 4,
    exclude: [],
    only: null,
    rssLimitMb: 3072,
    detach: true,
  };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--seed') out.seed = Number(value());
    else if (a === '--ops') out.ops = Number(value());
    else if (a === '--addon') out.addon = value();
    else if (a === '--trace') out.trace = true;
    else if (a === '--until') out.until = Number(value());
    else if (a === '--progress') out.progress = value();
    else if (a === '--tmp') out.tmp = value();
    else if (a === '--slow-weight') out.slowWeight = Number(value());
    else if (a === '--copies') out.copies = Number(value());
    else if (a === '--exclude') out.exclude = value().split(',');
    else if (a === '--only') out.only = value().split(',');
    else if (a === '--rss-limit-mb') out.rssLimitMb = Number(value());
    else if (a === '--no-detach') out.detach = false;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(out.seed) || out.seed < 0) throw new Error('--seed takes a non-negative integer');
  if (!Number.isInteger(out.ops) || out.ops < 0) throw new Error('--ops takes a non-negative integer');
  return out;
}

const args = parseArgs(process.argv.slice(2));
if (typeof globalThis.gc !== 'function') {
  console.error('run with node --expose-gc');
  process.exit(2);
}
const gc = globalThis.gc;

const root = path.resolve(__dirname, '..', '..');
const addonFile = path.resolve(args.addon ?? process.env.GIF_ADDON ?? path.join(root, 'build', 'gif_addon.node'));
const fixtureDir = path.join(root, 'test', 'fixtures');
const tmpDir = fs.mkdtempSync(path.join(args.tmp ?? os.tmpdir(), `gif-ops-${args.seed}-`));

// ---- failures -------------------------------------------------------------------------------------

// The first few failures of each signature are listed, each with the count of its signature: a
// fault met on every op does not hide a rare one.
const failures = [];
const bySig = new Map();
const PER_SIG = 3;
const MAX_FAILURES = 300;
let current = { i: -1, name: 'startup' };

// `sig` groups failures in the driver's table: what failed without the particulars (numbers,
// inputs, copies), by default the op and the detail.
const general = (text) => String(text).replace(/0x[0-9a-f]+/g, 'X').replace(/\d+/g, 'N').replace(/\s+/g, ' ').slice(0, 120);
function fail(kind, detail, at = current, sig = `${at.name}: ${general(detail)}`) {
  const text = String(detail).replace(/\s+/g, ' ').slice(0, 400);
  const key = `${kind} ${sig}`;
  const seen = bySig.get(key) ?? { count: 0, listed: [] };
  bySig.set(key, seen);
  seen.count += 1;
  if (seen.listed.length < PER_SIG && failures.length < MAX_FAILURES) {
    const entry = { kind, op: at.i, name: at.name, detail: text, sig, count: 0 };
    seen.listed.push(entry);
    failures.push(entry);
  }
  for (const entry of seen.listed) entry.count = seen.count;
  process.stderr.write(`FAIL ${kind} #${at.i} ${at.name}: ${text}\n`);
  return false;
}

// The description of the last call noted: what an asynchronous op started.
let lastCall = '';
const note = (text) => {
  lastCall = text;
  if (args.trace) process.stderr.write(`    ${text}\n`);
};

// The op running when these arrive is not the one that caused them: the signature leaves it out.
process.on('uncaughtException', (e, origin) => {
  const kind = origin === 'unhandledRejection' ? 'unhandled-rejection' : 'uncaught-exception';
  fail(kind, describeThrown(e), current, general(describeThrown(e)));
});
process.on('unhandledRejection', (e) => {
  fail('unhandled-rejection', describeThrown(e), current, general(describeThrown(e)));
});

function safeString(v) {
  try {
    if (typeof v === 'symbol') return v.toString();
    return String(v).slice(0, 200);
  } catch {
    return '(unprintable)';
  }
}

const isError = (e) => e instanceof Error || isNativeError(e);

function describeThrown(e) {
  if (isError(e)) return `${e.name}${e.code !== undefined ? ` [${safeString(e.code)}]` : ''}: ${e.message}`;
  return `${typeof e} ${safeString(e)}`;
}

// ---- hostile values' exceptions --------------------------------------------------------------------

// What hostile getters, traps and signals throw: coded Errors, from this realm or another, that
// must come back to the caller unchanged.
const sentinels = new WeakSet();
const otherRealm = vm.createContext({});
function sentinel(rng) {
  const e = rng.chance(0.2)
    ? vm.runInContext("(() => { const e = new Error('hostile value (other realm)'); e.code = 'FuzzHostile'; return e; })()", otherRealm)
    : Object.assign(new Error('hostile value'), { code: 'FuzzHostile' });
  sentinels.add(e);
  return e;
}

// ---- judging results -----------------------------------------------------------------------------

const isOom = (e) => e && e.code === 'GenericFailure' && /out of memory/.test(e.message);

// Judges a thrown or rejected value. Any coded Error passes, except: `rules.cross` (the call mixes
// copies) accepts InvalidArg and the codes of rules.allow only; rules.must (the models say the
// call succeeds) accepts nothing but rules.allow (and InvalidArg across copies). A sentinel
// passes; out of memory passes; with rules.wrongReceiver (a method called on an object of another
// class) the engine's "Illegal invocation" passes.
function judge(what, e, rules = {}) {
  if (sentinels.has(e)) return true;
  if (rules.wrongReceiver && e instanceof TypeError && e.message === 'Illegal invocation') return true;
  const sig = (text) => `${current.name}: ${general(text)}`;
  if (!isError(e)) return fail('non-error-throw', `${what}: threw ${typeof e} ${safeString(e)}`, current, sig(typeof e));
  if (typeof e.code !== 'string') {
    // The engine's own receiver check on methods of a class (another copy's, or not an instance).
    if (e.name === 'TypeError' && e.message === 'Illegal invocation') {
      return fail('illegal-invocation', `${what}: ${e.message}`, current, sig(callee(what)));
    }
    return fail('uncoded-error', `${what}: ${e.name}: ${e.message}`, current, sig(`${e.name}: ${e.message}`));
  }
  if (isOom(e)) return true;
  const allowed = rules.allow?.includes(e.code) ?? false;
  if (rules.cross && e.code === 'InvalidArg') return true;
  if (rules.cross && !allowed) return fail('cross-copy-code', `${what}: ${e.code}: ${e.message}`, current, sig(`${e.code}: ${e.message}`));
  if (rules.must && !allowed) return fail('unexpected-error', `${what}: ${e.code}: ${e.message}`, current, sig(`${e.code}: ${e.message}`));
  return true;
}

// The accessor or method a description ends with: `.frames[2].decode()` of `after ... .frames[2].decode()`.
function callee(what) {
  const m = /((?:\.\w+(?:\(\))?(?:\[\d+\])?)+)(?:; read back)?$/.exec(what);
  return m ? m[1] : what.replace(/\(copy.*$/, '').slice(0, 40);
}

function call(what, fn, rules) {
  try {
    return { ok: true, value: fn() };
  } catch (e) {
    judge(what, e, rules);
    return { ok: false, error: e };
  }
}

function mismatch(what, detail) {
  return fail('wrong-result', `${what}: ${detail}`, current, `${current.name}: ${general(callee(what))}: ${general(detail).slice(0, 60)}`);
}

function recordDiff(got, want, fields) {
  if (got === null || typeof got !== 'object') return `not an object: ${safeString(got)}`;
  const keys = Object.keys(got);
  const names = fields.map(([n]) => n);
  if (keys.join() !== names.join()) return `keys ${keys.join()} want ${names.join()}`;
  for (const [name] of fields) {
    if (!Object.is(got[name], want[name])) return `${name} = ${safeString(got[name])}, want ${safeString(want[name])}`;
  }
  return null;
}

function tableDiff(got, want) {
  if (!Array.isArray(got)) return `not an array: ${safeString(got)}`;
  if (got.length !== want.length) return `${got.length} colours, want ${want.length}`;
  for (let i = 0; i < want.length; i += 1) {
    const d = recordDiff(got[i], want[i], M.COLOR_FIELDS);
    if (d) return `colour ${i}: ${d}`;
  }
  return null;
}

function streamDiff(got, s) {
  if (!Array.isArray(got)) return `not an array: ${safeString(got)}`;
  if (got.length !== s.count) return `${got.length} indices, want ${s.count}`;
  // A long stream is sampled: its ends and a stride through it.
  const step = s.count > 200000 ? Math.floor(s.count / 50000) : 1;
  for (let i = 0; i < s.count; i += i < 64 || i > s.count - 64 ? 1 : step) {
    if (got[i] !== M.streamAt(s, i)) return `index ${i} = ${safeString(got[i])}, want ${M.streamAt(s, i)}`;
  }
  return null;
}

function bytesDiff(got, want) {
  if (!(got instanceof Uint8Array)) return `not bytes: ${safeString(got)}`;
  if (!Buffer.isBuffer(got)) return 'not a Buffer';
  if (got.length !== want.length) return `${got.length} bytes, want ${want.length}`;
  const b = Buffer.from(got.buffer, got.byteOffset, got.byteLength);
  if (b.equals(want)) return null;
  for (let i = 0; i < want.length; i += 1) {
    if (b[i] !== want[i]) return `byte ${i} = ${b[i]}, want ${want[i]}`;
  }
  return 'bytes differ';
}

function screensDiff(got, want) {
  if (!Array.isArray(got)) return `not an array: ${safeString(got)}`;
  if (got.length !== want.length) return `${got.length} screens, want ${want.length}`;
  for (let i = 0; i < want.length; i += 1) {
    const d = screenDiff(got[i], want[i]);
    if (d) return `screen ${i}: ${d}`;
  }
  return null;
}

function screenDiff(g, w) {
  if (g === null || typeof g !== 'object') return `not an object: ${safeString(g)}`;
  for (const k of ['index', 'width', 'height', 'delayTime', 'delay']) {
    if (g[k] !== w[k]) return `${k} = ${safeString(g[k])}, want ${w[k]}`;
  }
  return bytesDiff(g.data, w.data);
}

// ---- memory pressure --------------------------------------------------------------------------------

// Junk Buffers of the sizes the addon's blocks have, filled with a pattern: memory that was freed
// too early is taken and overwritten, and a later read sees the pattern instead of its bytes.
// The junk of the last call is kept until the next one.
const junkHeld = { buffers: [] };
function junk(rng) {
  const out = [];
  let total = 0;
  const n = rng.int(1, 400);
  for (let i = 0; i < n && total < 6 << 20; i += 1) {
    const size = rng.weighted([
      [6, rng.int(1, 300)],
      [3, rng.int(300, 8192)],
      [1, rng.int(8192, 1 << 20)],
    ]);
    out.push(Buffer.alloc(size, 0xa5 ^ (i & 0xff)));
    total += size;
  }
  junkHeld.buffers = rng.chance(0.5) ? out : [];
}

function collect(rng) {
  if (rng.chance(0.3)) gc({ type: 'minor' });
  else gc();
  if (rng.chance(0.7)) junk(rng);
}

// ---- copies of the package ----------------------------------------------------------------------------

const libDir = path.join(root, 'lib') + path.sep;
const indexFile = path.join(root, 'index.js');
const nativeFile = path.join(root, 'lib', 'native.js');
const copies = [];

// The package's modules required afresh over the addon in `file`, whose module is required afresh
// too: a new environment of the addon (the same shared library, or another one for another file).
function loadCopy(file, label) {
  for (const key of Object.keys(require.cache)) {
    if (key.startsWith(libDir) || key === indexFile || key.endsWith('.node')) delete require.cache[key];
  }
  const addon = require(file);
  require(path.join(libDir, 'helpers.js')).setUp(addon); // as lib/native.js does
  const native = new Module(nativeFile, module);
  native.filename = nativeFile;
  native.loaded = true;
  native.exports = addon;
  require.cache[nativeFile] = native;
  const pkg = require(indexFile);
  const copy = {
    id: copies.length,
    label,
    addon,
    pkg,
    gifDesc: Object.getOwnPropertyDescriptors(addon.Gif.prototype),
    frameDesc: Object.getOwnPropertyDescriptors(addon.Frame.prototype),
  };
  copies.push(copy);
  return copy;
}

function copyOf(obj) {
  for (const c of copies) {
    if (obj instanceof c.addon.Gif || obj instanceof c.addon.Frame) return c.id;
  }
  return -1;
}

// ---- inputs -----------------------------------------------------------------------------------------------

// { name, bytes, model (null when the decode must fail), slow }
const inputs = { fixtures: [], generated: [], hostile: [], slow: [] };

function modelFromDecode(pkg, gif, bytes) {
  // Which frames make screens: compose on a 1 x 1 screen of a fresh decode names them.
  const probe = pkg.Decoder.decodeBuffer(bytes);
  probe.lsd = { ...probe.lsd, width: 1, height: 1 };
  const shown = new Set(pkg.compose(probe).map((s) => s.index));
  const frames = gif.frames.map((f, i) => {
    let stream;
    try {
      stream = M.streamOf(Uint8Array.from(f.indexStream));
    } catch (e) {
      if (e.code !== 'GenericFailure') throw e;
      stream = M.unknownStream(f.im.width * f.im.height);
    }
    return M.frameModel({
      gcd: M.freezeRecord(M.GCD_FIELDS, f.gcd),
      im: M.freezeRecord(M.IM_FIELDS, f.im),
      colorTable: M.freezeTable(f.colorTable),
      stream,
      hasImage: shown.has(i),
    });
  });
  return Object.freeze({
    version: gif.version,
    lsd: M.freezeRecord(M.LSD_FIELDS, gif.lsd),
    globalTable: M.freezeTable(gif.globalTable),
    frames: Object.freeze(frames),
    loopCount: gif.loopCount,
  });
}

function buildInputs(seed) {
  const pkg = copies[0].pkg;
  for (const name of fs.readdirSync(fixtureDir).filter((n) => n.endsWith('.gif')).sort()) {
    const file = path.join(fixtureDir, name);
    const bytes = fs.readFileSync(file);
    let model = null;
    try {
      model = modelFromDecode(pkg, pkg.Decoder.decodeBuffer(bytes), bytes);
    } catch (e) {
      if (!isError(e) || typeof e.code !== 'string') fail('uncoded-error', `fixture ${name}: ${describeThrown(e)}`);
    }
    inputs.fixtures.push({ name, bytes, model, file });
  }
  const rng = new Rng(mix(seed, 0xf11e));
  for (let i = 0; i < 12; i += 1) inputs.generated.push(M.randomAnimation(rng));
  inputs.hostile.push(
    M.hugeWithoutData(65535, 65535, 1),
    M.hugeWithoutData(65535, 65535, 4, 10),
    M.hugeWithoutData(16384, 16384, 2),
    M.hugeWithoutData(4096, 4096, 3),
    M.hugeWithoutData(300, 200, 2, 8),
    M.controlBlocksOnly(3000),
    M.manyFrames(rng, 500),
    M.manyFrames(rng, 4000),
  );
  inputs.slow.push(M.hugeWithoutData(65535, 2048, 1));
  inputs.many = M.manyFrames(rng, 40000);
}

function pickInput(rng, { slow = false } = {}) {
  const kind = rng.weighted([
    [40, 'fresh'],
    [20, 'generated'],
    [30, 'fixtures'],
    [10, 'hostile'],
    [slow ? 1 : 0, 'slow'],
  ]);
  if (kind === 'fresh') return M.randomAnimation(rng);
  return rng.pick(inputs[kind]);
}

// ---- live objects -----------------------------------------------------------------------------------------

// Instances the runner holds, each with the model of what it must hold. Dropping an entry lets the
// collector take the instance.
const pool = { gif: [], frame: [] };
const POOL_LIMIT = { gif: 24, frame: 64 };
let kept = 0;

function keep(kind, obj, model) {
  const list = pool[kind];
  const entry = { kind, obj, model, copy: copyOf(obj) };
  kept += 1;
  if (list.length >= POOL_LIMIT[kind]) list.splice((kept * 7) % list.length, 1);
  list.push(entry);
  return entry;
}

function dropSome(rng, fraction) {
  for (const kind of ['gif', 'frame']) {
    pool[kind] = pool[kind].filter(() => !rng.chance(fraction));
  }
}

const pickEntry = (rng, kind) => (pool[kind].length ? rng.pick(pool[kind]) : null);
const pickCopy = (rng) => rng.pick(copies);

// ---- verification of instances against models ------------------------------------------------------------

const CHEAP_BYTES = 4 << 20;

function verifyFrame(what, frame, m, rng, rules = { must: true }) {
  for (const [name, fields] of [
    ['gcd', M.GCD_FIELDS],
    ['im', M.IM_FIELDS],
  ]) {
    const r = call(`${what}.${name}`, () => frame[name], rules);
    if (r.ok) {
      const d = recordDiff(r.value, m[name], fields);
      if (d) return mismatch(`${what}.${name}`, d);
    }
  }
  const t = call(`${what}.colorTable`, () => frame.colorTable, rules);
  if (t.ok) {
    const d = tableDiff(t.value, m.colorTable);
    if (d) return mismatch(`${what}.colorTable`, d);
  }
  verifyIndexStream(what, frame, m, rng, rules, 50000);
  verifyDecode(what, () => frame.decode(), m, rules);
  return true;
}

function verifyIndexStream(what, frame, m, rng, rules, limit) {
  const n = m.stream.count;
  if (n > M.MAX_ARRAY) {
    const r = call(`${what}.indexStream`, () => frame.indexStream, { ...rules, must: false, allow: ['GenericFailure'] });
    if (r.ok) mismatch(`${what}.indexStream`, `${n} indices converted, want a refusal`);
    return;
  }
  if (n > limit || m.stream.unknown) return;
  const r = call(`${what}.indexStream`, () => frame.indexStream, rules);
  if (r.ok) {
    const d = streamDiff(r.value, m.stream);
    if (d) mismatch(`${what}.indexStream`, d);
  }
}

function verifyDecode(what, run, m, rules) {
  if (M.renderRefusal([m])) {
    const r = call(`${what}.decode()`, run, { ...rules, must: false, allow: ['GenericFailure'] });
    if (r.ok) mismatch(`${what}.decode()`, `rendered ${m.stream.count} indices, want a refusal`);
    return;
  }
  if (m.stream.unknown || m.stream.count * 4 > CHEAP_BYTES) return;
  const r = call(`${what}.decode()`, run, rules);
  if (r.ok) {
    const d = bytesDiff(r.value, M.renderFrame(m));
    if (d) mismatch(`${what}.decode()`, d);
  }
}

function verifyGif(what, gif, m, rng, rules = { must: true }) {
  const v = call(`${what}.version`, () => gif.version, rules);
  if (v.ok && v.value !== m.version) mismatch(`${what}.version`, `${JSON.stringify(v.value)}, want ${JSON.stringify(m.version)}`);
  const l = call(`${what}.lsd`, () => gif.lsd, rules);
  if (l.ok) {
    const d = recordDiff(l.value, m.lsd, M.LSD_FIELDS);
    if (d) mismatch(`${what}.lsd`, d);
  }
  const g = call(`${what}.globalTable`, () => gif.globalTable, rules);
  if (g.ok) {
    const d = tableDiff(g.value, m.globalTable);
    if (d) mismatch(`${what}.globalTable`, d);
  }
  const c = call(`${what}.loopCount`, () => gif.loopCount, rules);
  if (c.ok && c.value !== m.loopCount) mismatch(`${what}.loopCount`, `${safeString(c.value)}, want ${m.loopCount}`);
  const f = call(`${what}.frames`, () => gif.frames, rules);
  if (f.ok) {
    if (!Array.isArray(f.value) || f.value.length !== m.frames.length) {
      mismatch(`${what}.frames`, `${f.value?.length} frames, want ${m.frames.length}`);
    } else {
      for (const i of sample(rng, m.frames.length, 6)) verifyFrame(`${what}.frames[${i}]`, f.value[i], m.frames[i], rng, rules);
    }
  }
  if (rng.chance(0.5)) verifyDecodeFrames(what, () => gif.decodeFrames(), m, rules);
}

function verifyDecodeFrames(what, run, m, rules) {
  if (M.renderRefusal(m.frames)) {
    const r = call(`${what}.decodeFrames()`, run, { ...rules, must: false, allow: ['GenericFailure'] });
    if (r.ok) mismatch(`${what}.decodeFrames()`, 'rendered, want a refusal');
    return;
  }
  if (m.frames.some((f) => f.stream.unknown) || M.renderBytes(m.frames) > CHEAP_BYTES || m.frames.length > 5000) return;
  const r = call(`${what}.decodeFrames()`, run, rules);
  if (!r.ok) return;
  if (!Array.isArray(r.value) || r.value.length !== m.frames.length) {
    mismatch(`${what}.decodeFrames()`, `${r.value?.length} buffers, want ${m.frames.length}`);
    return;
  }
  for (let i = 0; i < m.frames.length; i += 1) {
    const d = bytesDiff(r.value[i], M.renderFrame(m.frames[i]));
    if (d) {
      mismatch(`${what}.decodeFrames()[${i}]`, d);
      return;
    }
  }
}

// Up to k indices below n: the first, the last and random ones.
function sample(rng, n, k) {
  if (n <= k) return [...Array(n).keys()];
  const out = new Set([0, n - 1]);
  while (out.size < k) out.add(rng.int(0, n - 1));
  return [...out];
}

// Whether compose(gif) of this model can run here: refused for certain, or small.
function composeAffordable(m) {
  if (m.frames.some((f) => f.stream.unknown)) return false;
  if (M.composeRefusal(m.lsd, m.frames)) return true;
  return M.composeBytes(m.lsd, m.frames) <= 16 << 20 && M.composeWork(m.lsd, m.frames) <= 8e6;
}

function composeEachAffordable(m) {
  if (m.frames.some((f) => f.stream.unknown)) return false;
  if (M.composeEachRefusal(m.lsd)) return true;
  return m.lsd.width * m.lsd.height * 4 <= 4 << 20 && M.composeWork(m.lsd, m.frames) <= 8e6;
}

// ---- values to assign ---------------------------------------------------------------------------------------

// A value for a field: { value, ok (the assignment must succeed), norm (what the getter then
// returns) }. Hostile getters and traps run `effect` (collections, reentrant assignments, a
// sentinel thrown); a getter that throws sets `state.threw`.
function u32Value(rng, field) {
  const kind = rng.weighted([
    [10, 'valid'],
    [2, 'odd'],
    [2, 'invalid'],
  ]);
  if (kind === 'valid') {
    let v;
    if (field === 'width' || field === 'height') v = rng.weighted([[8, rng.int(0, 48)], [1, rng.int(0, 65535)], [1, 2 ** 32 - 1]]);
    else v = rng.weighted([[8, rng.int(0, 300)], [1, rng.int(0, 2 ** 32 - 1)], [1, rng.pick([0, 255, 256, 65535, 2 ** 32 - 1])]]);
    return { value: v, ok: true, norm: v };
  }
  if (kind === 'odd') {
    // ToUint32, as the conversion does: fractions drop, negatives and big numbers wrap.
    const v = rng.pick([-1, -0, 1.5, 7.999, NaN, Infinity, -Infinity, 2 ** 32, 2 ** 32 + 3, 2 ** 53, -(2 ** 31)]);
    return { value: v, ok: true, norm: v >>> 0 };
  }
  return { value: rng.pick(['5', true, null, {}, [], 5n, Symbol('x'), () => 1]), ok: false };
}

function boolValue(rng) {
  if (rng.chance(0.85)) {
    const v = rng.chance(0.5);
    return { value: v, ok: true, norm: v };
  }
  return { value: rng.pick([0, 1, 'true', null, {}, NaN]), ok: false };
}

// The side effect a hostile getter runs: nothing, a collection with junk, dropping pool entries,
// a reentrant assignment (`reenter`, when given), or a sentinel thrown.
function makeEffect(rng, state, reenter) {
  const kind = rng.weighted([
    [6, 'none'],
    [3, 'collect'],
    [1, 'drop'],
    [reenter ? 2 : 0, 'reenter'],
    [1, 'throw'],
  ]);
  const erng = new Rng(mix(rng.int(0, 2 ** 31), 77));
  return () => {
    if (kind === 'collect') collect(erng);
    else if (kind === 'drop') dropSome(erng, 0.3);
    else if (kind === 'reenter') reenter(erng);
    else if (kind === 'throw') {
      state.threw = true;
      throw sentinel(erng);
    }
  };
}

// An object for a record field (lsd, im, gcd, a colour): plain, with getters, a Proxy, fields on
// its prototype, a field missing, or not an object at all.
function recordValue(rng, fields, base, state, reenter) {
  const mode = rng.weighted([
    [8, 'plain'],
    [2, 'getters'],
    [1, 'proxy'],
    [1, 'proto'],
    [1, 'missing'],
    [0.5, 'notobject'],
  ]);
  if (mode === 'notobject') return { value: rng.pick([null, undefined, 5, 'abc', [], true]), ok: false };
  const values = {};
  const norm = {};
  let ok = true;
  for (const [name, type] of fields) {
    const keepBase = base && rng.chance(0.5);
    const v = keepBase ? { value: base[name], ok: true, norm: base[name] } : type === 'bool' ? boolValue(rng) : u32Value(rng, name);
    values[name] = v.value;
    if (v.ok) norm[name] = v.norm;
    else ok = false;
  }
  if (mode === 'missing') {
    delete values[rng.pick(fields)[0]];
    return { value: values, ok: false };
  }
  if (mode === 'plain') return { value: values, ok, norm };
  if (mode === 'proto') return { value: Object.create(values), ok, norm };
  const effects = {};
  for (const [name] of fields) effects[name] = makeEffect(rng, state, reenter);
  if (mode === 'proxy') {
    const value = new Proxy(
      {},
      {
        get(_, key) {
          if (typeof key === 'string' && effects[key]) effects[key]();
          return values[key];
        },
      },
    );
    return { value, ok, norm };
  }
  const value = {};
  for (const [name] of fields) {
    Object.defineProperty(value, name, {
      enumerable: true,
      get() {
        effects[name]();
        return values[name];
      },
    });
  }
  return { value, ok, norm };
}

function tableValue(rng, state, reenter) {
  const mode = rng.weighted([
    [8, 'plain'],
    [1, 'hole'],
    [1, 'sparse'],
    [1, 'getter'],
    [1, 'notarray'],
  ]);
  if (mode === 'notarray') return { value: rng.pick([null, 5, {}, 'x', new Uint8Array(3), { length: 2, 0: {}, 1: {} }]), ok: false };
  if (mode === 'sparse') {
    const a = new Array(rng.pick([1e6, 2 ** 32 - 1]));
    return { value: a, ok: false };
  }
  const n = rng.weighted([
    [6, rng.int(0, 16)],
    [3, rng.int(0, 256)],
    [1, rng.int(256, 300)],
  ]);
  const value = [];
  const norm = [];
  let ok = true;
  for (let i = 0; i < n; i += 1) {
    const sub = new Rng(mix(rng.int(0, 2 ** 31), i));
    const c = sub.chance(0.95)
      ? (() => {
          const v = { red: sub.int(0, 255), green: sub.int(0, 255), blue: sub.int(0, 255) };
          if (sub.chance(0.05)) v.red = sub.int(256, 2 ** 32 - 1);
          return { value: v, ok: true, norm: v };
        })()
      : recordValue(sub, M.COLOR_FIELDS, null, state, reenter);
    value.push(c.value);
    if (c.ok) norm.push(M.freezeRecord(M.COLOR_FIELDS, c.norm));
    else ok = false;
  }
  if (mode === 'hole' && n > 0) {
    delete value[rng.int(0, n - 1)];
    ok = false;
  }
  if (mode === 'getter' && n > 0) {
    const at = rng.int(0, n - 1);
    const held = value[at];
    const effect = makeEffect(rng, state, reenter);
    Object.defineProperty(value, at, {
      get() {
        effect();
        return held;
      },
    });
  }
  return { value, ok, norm: Object.freeze(norm) };
}

function streamValue(rng, frameModel, state, reenter) {
  const mode = rng.weighted([
    [8, 'plain'],
    [1, 'odd'],
    [1, 'invalid'],
    [1, 'hole'],
    [1, 'protoHole'],
    [1, 'getter'],
    [0.5, 'sparse'],
    [0.5, 'notarray'],
  ]);
  if (mode === 'notarray') return { value: rng.pick([null, 3, new Uint8Array(4), { length: 1, 0: 1 }, 'abc']), ok: false };
  const im = frameModel.im;
  const area = im.width * im.height;
  const n = rng.weighted([
    [4, area <= 20000 ? area : 0],
    [4, rng.int(0, 2000)],
    [1, 0],
    [0.3, rng.int(20000, 300000)],
  ]);
  const limit = rng.pick([2, 4, 16, 256]);
  const value = new Array(n);
  for (let i = 0; i < n; i += 1) value[i] = (i * 31 + (i >> 4)) % limit;
  const norm = Uint8Array.from(value);
  if (mode === 'plain') return { value, ok: true, norm };
  if (mode === 'odd' && n > 0) {
    const at = rng.int(0, n - 1);
    value[at] = rng.pick([1.5, -0.5, NaN, 255.99, -0]);
    norm[at] = value[at] >>> 0;
    return { value, ok: true, norm };
  }
  if (mode === 'invalid' && n > 0) {
    value[rng.int(0, n - 1)] = rng.pick([256, -1, 1e10, '1', null, undefined, true, 3n, {}]);
    return { value, ok: false };
  }
  if (mode === 'hole' && n > 0) {
    delete value[rng.int(0, n - 1)];
    return { value, ok: false };
  }
  if (mode === 'protoHole' && n > 0) {
    // A hole read through the prototype chain, where a getter answers for it.
    const at = rng.int(0, n - 1);
    const v = rng.int(0, 255);
    delete value[at];
    const effect = makeEffect(rng, state, reenter);
    const proto = Object.create(Array.prototype, {
      [at]: {
        get() {
          effect();
          return v;
        },
      },
    });
    Object.setPrototypeOf(value, proto);
    norm[at] = v;
    return { value, ok: true, norm };
  }
  if (mode === 'getter' && n > 0) {
    const at = rng.int(0, n - 1);
    const v = value[at];
    const effect = makeEffect(rng, state, reenter);
    Object.defineProperty(value, at, {
      get() {
        effect();
        return v;
      },
    });
    return { value, ok: true, norm };
  }
  if (mode === 'sparse') {
    // Longer than any array of values: the element-by-element conversion meets a hole at once.
    const a = [1, 2, 3];
    a.length = rng.pick([M.MAX_ARRAY + 1, 2 ** 32 - 1]);
    return { value: a, ok: false };
  }
  return { value, ok: true, norm };
}

function versionValue(rng, state) {
  const kind = rng.weighted([
    [8, 'string'],
    [2, 'invalid'],
    [1, 'tojson'],
  ]);
  if (kind === 'string') {
    const v = rng.pick(['89a', '87a', '', 'x'.repeat(rng.int(1, 2000)), '\u{1F600}', 'a\u0000b', '\uD800', 'ab\uDFFFc', 'é']);
    return { value: v, ok: true, norm: v.toWellFormed() };
  }
  if (kind === 'invalid') return { value: rng.pick([5, null, undefined, {}, [], true, 2n, Symbol('v'), () => 0]), ok: false };
  // The conversion failure describes an object with JSON.stringify: a throwing toJSON's
  // exception is what the caller gets.
  const e = sentinel(rng);
  return {
    value: {
      toJSON() {
        state.threw = true;
        throw e;
      },
    },
    ok: false,
  };
}

function loopCountValue(rng) {
  if (rng.chance(0.8)) {
    const v = rng.chance(0.2) ? null : rng.pick([0, 1, rng.int(0, 65535), 65535]);
    return { value: v, ok: true, norm: v };
  }
  return { value: rng.pick([65536, -1, 1.5, NaN, Infinity, '5', undefined, true, 2n]), ok: false };
}

// ---- ops ----------------------------------------------------------------------------------------------------------

const tmpFile = (bytes) => {
  const file = path.join(tmpDir, `in-${current.i}.gif`);
  fs.writeFileSync(file, bytes);
  return file;
};

// A view of the bytes that decodeBuffer (or decodeAsync) takes, over memory of its own.
function inputView(rng, bytes) {
  const form = rng.weighted([
    [5, 'buffer'],
    [2, 'offset'],
    [2, 'uint8'],
    [1, 'resizable'],
    [0.5, 'dataview'],
  ]);
  if (form === 'offset') {
    const pad = rng.int(1, 33);
    const ab = new ArrayBuffer(bytes.length + pad + rng.int(0, 9));
    new Uint8Array(ab).set(bytes, pad);
    return { form, ab, arg: Buffer.from(ab, pad, bytes.length), exact: true };
  }
  const ab =
    form === 'resizable'
      ? new ArrayBuffer(bytes.length, { maxByteLength: bytes.length + rng.int(0, 1 << 16) })
      : new ArrayBuffer(bytes.length);
  new Uint8Array(ab).set(bytes);
  if (form === 'buffer') return { form, ab, arg: Buffer.from(ab), exact: true };
  if (form === 'uint8') return { form, ab, arg: new Uint8Array(ab), exact: true };
  if (form === 'resizable') return { form, ab, arg: rng.chance(0.5) ? new Uint8Array(ab) : Buffer.from(ab), exact: true };
  return { form, ab, arg: new DataView(ab), exact: false };
}

function opDecode(rng) {
  const input = pickInput(rng);
  const c = pickCopy(rng);
  const how = rng.weighted([
    [7, 'buffer'],
    [2, 'path'],
    [1, 'invalid'],
  ]);
  note(`${input.name} via copy ${c.id} (${how})`);
  if (how === 'invalid') {
    const v = rng.pick([undefined, null, 5, {}, [], new ArrayBuffer(8), path.join(tmpDir, 'missing.gif'), 'a\u0000b', Symbol('p')]);
    const fn = rng.chance(0.5) ? c.addon.Decoder.decodeBuffer : c.addon.Decoder.decodePath;
    const r = call('decode of an invalid argument', () => fn(v), {});
    if (r.ok && !(r.value instanceof c.addon.Gif)) mismatch('decode of an invalid argument', 'returned something else than a Gif');
    return;
  }
  let r;
  if (how === 'path') {
    const file = input.file ?? tmpFile(input.bytes);
    r = call(`decodePath(${input.name})`, () => c.addon.Decoder.decodePath(file), { must: input.model !== null });
  } else {
    const view = inputView(rng, input.bytes);
    r = call(`decodeBuffer(${input.name}, ${view.form})`, () => c.addon.Decoder.decodeBuffer(view.arg), {
      must: input.model !== null && view.exact,
    });
  }
  if (!r.ok) return;
  if (input.model === null) {
    mismatch(`decode(${input.name})`, 'decoded bytes that must be refused');
    return;
  }
  if (!(r.value instanceof c.addon.Gif)) {
    mismatch(`decode(${input.name})`, 'not a Gif of the copy that decoded it');
    return;
  }
  if (rng.chance(0.5)) verifyGif(`decode(${input.name})`, r.value, input.model, rng);
  if (rng.chance(0.8)) keep('gif', r.value, input.model);
}

function opVerify(rng) {
  const kind = rng.chance(0.5) ? 'gif' : 'frame';
  const e = pickEntry(rng, kind);
  if (!e) return;
  if (rng.chance(0.3)) collect(rng);
  note(`${kind} of copy ${e.copy}`);
  if (kind === 'gif') verifyGif('gif', e.obj, e.model, rng);
  else verifyFrame('frame', e.obj, e.model, rng);
}

function opReadFrames(rng) {
  const e = pickEntry(rng, 'gif');
  if (!e) return;
  const r = call('gif.frames', () => e.obj.frames, { must: true });
  if (!r.ok) return;
  const frames = r.value;
  if (!Array.isArray(frames) || frames.length !== e.model.frames.length) {
    mismatch('gif.frames', `${frames?.length} frames, want ${e.model.frames.length}`);
    return;
  }
  note(`${frames.length} frames of copy ${e.copy}`);
  for (const i of sample(rng, frames.length, 3)) {
    if (rng.chance(0.5)) keep('frame', frames[i], e.model.frames[i]);
  }
  if (rng.chance(0.3)) pool.gif = pool.gif.filter((x) => x !== e);
  if (rng.chance(0.5)) {
    collect(rng);
    const i = rng.int(0, frames.length - 1);
    if (frames.length) verifyFrame(`gif.frames[${i}] after a collection`, frames[i], e.model.frames[i], rng);
  }
}

// The setter of `field` on `entry`, called through its own prototype or another copy's.
function setterOf(rng, entry, field) {
  const c = rng.chance(0.35) ? pickCopy(rng) : copies[entry.copy];
  const desc = entry.kind === 'gif' ? c.gifDesc : c.frameDesc;
  return { c, cross: c.id !== entry.copy, set: (v) => desc[field].set.call(entry.obj, v), get: () => desc[field].get.call(entry.obj) };
}

const GIF_FIELDS = ['version', 'lsd', 'globalTable', 'loopCount'];
const FRAME_FIELDS = ['gcd', 'im', 'colorTable', 'indexStream'];

function fieldValue(rng, entry, field, state, reenter) {
  switch (field) {
    case 'version':
      return versionValue(rng, state);
    case 'loopCount':
      return loopCountValue(rng);
    case 'lsd':
      return recordValue(rng, M.LSD_FIELDS, entry.model.lsd, state, reenter);
    case 'gcd':
      return recordValue(rng, M.GCD_FIELDS, entry.model.gcd, state, reenter);
    case 'im':
      return recordValue(rng, M.IM_FIELDS, entry.model.im, state, reenter);
    case 'globalTable':
    case 'colorTable':
      return tableValue(rng, state, reenter);
    case 'indexStream':
      return streamValue(rng, entry.model, state, reenter);
    default:
      throw new Error(`no values for ${field}`);
  }
}

function normalized(field, v) {
  if (field === 'lsd') return M.freezeRecord(M.LSD_FIELDS, v.norm);
  if (field === 'gcd') return M.freezeRecord(M.GCD_FIELDS, v.norm);
  if (field === 'im') return M.freezeRecord(M.IM_FIELDS, v.norm);
  if (field === 'indexStream') return M.streamOf(v.norm);
  return v.norm;
}

const modelField = (field) => (field === 'indexStream' ? 'stream' : field);

function fieldDiff(field, got, want) {
  switch (field) {
    case 'version':
    case 'loopCount':
      return got === want ? null : `${JSON.stringify(got)}, want ${JSON.stringify(want)}`;
    case 'lsd':
      return recordDiff(got, want, M.LSD_FIELDS);
    case 'gcd':
      return recordDiff(got, want, M.GCD_FIELDS);
    case 'im':
      return recordDiff(got, want, M.IM_FIELDS);
    case 'globalTable':
    case 'colorTable':
      return tableDiff(got, want);
    case 'indexStream':
      return streamDiff(got, want);
    default:
      return null;
  }
}

// Assigns one field a random value (valid, odd, invalid or hostile) and checks the outcome: a
// success reads back as the value converted; a failure is a coded Error (or the sentinel a getter
// threw) and leaves the field as it was.
function assignField(rng, entry, field, depth = 0) {
  const state = { threw: false };
  // A reentrant assignment of the same field, made from inside a getter of the value.
  const reenter =
    depth === 0
      ? (erng) => {
          note(`reentrant ${field}`);
          assignField(erng, entry, field, 1);
        }
      : null;
  const v = fieldValue(rng, entry, field, state, reenter);
  const s = setterOf(rng, entry, field);
  const what = `${entry.kind}.${field} = (copy ${s.c.id} on copy ${entry.copy}${depth ? ', reentrant' : ''})`;
  note(what);
  const before = entry.model;
  // An invalid value is refused with its own code, whichever copy's setter takes it.
  const r = call(what, () => s.set(v.value), { cross: s.cross && v.ok, must: v.ok && !s.cross });
  if (r.ok && state.threw) return mismatch(what, 'a getter threw, yet the assignment succeeded');
  if (r.ok && !v.ok) return mismatch(what, 'an invalid value was accepted');
  if (r.ok) entry.model = M.withField(entry.model, modelField(field), normalized(field, v));
  // A failed assignment changes nothing; reentrant ones inside it may have (entry.model moved on).
  if (!r.ok && entry.model !== before) return true;
  const want = entry.model[modelField(field)];
  if (field === 'indexStream' && want.count > 50000) return true;
  const back = call(`${what}; read back`, () => entry.obj[field], { must: true });
  if (back.ok) {
    const d = fieldDiff(field, back.value, want);
    if (d) mismatch(`${what}; read back`, r.ok ? d : `changed by a failed assignment: ${d}`);
  }
  return true;
}

function opAssignField(rng) {
  const kind = rng.chance(0.4) ? 'gif' : 'frame';
  const e = pickEntry(rng, kind);
  if (!e) return;
  assignField(rng, e, rng.pick(kind === 'gif' ? GIF_FIELDS : FRAME_FIELDS));
  if (rng.chance(0.3)) {
    collect(rng);
    if (kind === 'gif') verifyGif('after assignment', e.obj, e.model, rng);
    else verifyFrame('after assignment', e.obj, e.model, rng);
  }
}

// A list of Frame instances (and sometimes other values) from the pool and from gifs' frames.
function frameList(rng, n) {
  const list = [];
  for (let i = 0; i < n; i += 1) {
    const fe = pickEntry(rng, 'frame');
    if (fe && rng.chance(0.7)) {
      list.push({ obj: fe.obj, entry: fe });
      continue;
    }
    const ge = pickEntry(rng, 'gif');
    if (!ge || ge.model.frames.length === 0 || ge.model.frames.length > 5000) continue;
    const r = call('gif.frames', () => ge.obj.frames, { must: true });
    if (!r.ok || !Array.isArray(r.value)) continue;
    const k = rng.int(0, r.value.length - 1);
    const entry = { kind: 'frame', obj: r.value[k], model: ge.model.frames[k], copy: copyOf(r.value[k]) };
    list.push({ obj: entry.obj, entry });
  }
  return list;
}

// gif.frames = an array: Frame instances of any copy, holes, huge lengths, getters that collect,
// drop, reassign or throw, values that are not frames.
function opAssignFrames(rng) {
  const e = pickEntry(rng, 'gif');
  if (!e) return;
  const list = frameList(rng, rng.weighted([[6, rng.int(0, 6)], [1, rng.int(6, 40)]]));
  const mode = rng.weighted([
    [6, 'plain'],
    [2, 'getters'],
    [1, 'hole'],
    [1, 'sparse'],
    [1, 'notframe'],
    [0.5, 'notarray'],
  ]);
  const state = { threw: false };
  let ok = true;
  let value;
  // What each element held when the setter read it: a getter may change frames read after it.
  const reads = [];
  if (mode === 'notarray') {
    value = rng.pick([null, 5, {}, list[0]?.obj ?? 1, new Set()]);
    ok = false;
  } else if (mode === 'getters') {
    value = [];
    list.forEach((item, i) => {
      const effect = makeEffect(rng, state, (erng) => {
        // Reentrant: another assignment of the same gif's frames, or a frame's stream changed.
        if (erng.chance(0.5)) {
          note('reentrant gif.frames = []');
          const r = call('reentrant gif.frames = []', () => {
            e.obj.frames = [];
          }, { must: true });
          if (r.ok) e.model = M.withField(e.model, 'frames', Object.freeze([]));
        } else {
          const target = erng.pick(list).entry;
          assignField(erng, target, 'indexStream', 1);
        }
      });
      Object.defineProperty(value, i, {
        enumerable: true,
        configurable: true,
        get() {
          effect();
          reads[i] = item.entry.model;
          return item.obj;
        },
      });
    });
  } else {
    value = list.map((x) => x.obj);
    if (mode === 'hole' && value.length > 0) {
      delete value[rng.int(0, value.length - 1)];
      ok = false;
    } else if (mode === 'sparse') {
      value.length = rng.pick([1e6, 2 ** 32 - 1]);
      ok = false;
    } else if (mode === 'notframe') {
      const ge = pickEntry(rng, 'gif');
      value.splice(rng.int(0, value.length), 0, rng.pick([null, 1, {}, { gcd: {}, im: {} }, ge?.obj ?? 'x']));
      ok = false;
    }
  }
  const s = setterOf(rng, e, 'frames');
  const cross = s.cross || list.some((x) => x.entry.copy !== s.c.id);
  const from = [...new Set(list.map((x) => x.entry.copy))].join('/');
  const what = `gif.frames = ${mode} list of ${list.length} (setter of copy ${s.c.id}, gif of copy ${e.copy}, frames of ${from})`;
  note(what);
  const snapshot = list.map((x) => x.entry.model);
  const before = e.model;
  const r = call(what, () => s.set(value), { cross: cross && ok, must: ok && !cross });
  if (r.ok && state.threw) return mismatch(what, 'a getter threw, yet the assignment succeeded');
  if (r.ok && !ok) return mismatch(what, 'accepted a list that is not all Frame instances');
  if (!r.ok) {
    if (e.model !== before) return;
    // Refused: the gif keeps its frames.
    const back = call(`${what}; read back`, () => e.obj.frames, { must: true });
    if (back.ok && back.value?.length !== e.model.frames.length) {
      mismatch(`${what}; read back`, `changed by a failed assignment: ${back.value?.length} frames, want ${e.model.frames.length}`);
    }
    return;
  }
  const frames = mode === 'getters' ? list.map((_, i) => reads[i]) : snapshot;
  e.model = M.withField(e.model, 'frames', Object.freeze(frames));
  if (rng.chance(0.6)) {
    if (rng.chance(0.5)) {
      // The assigned instances dropped: the gif must hold what they held without them.
      for (const x of list) pool.frame = pool.frame.filter((fe) => fe !== x.entry);
      list.length = 0;
      value = null;
    }
    collect(rng);
  }
  verifyGif(`after ${what}`, e.obj, e.model, rng);
}

function opFrameDecode(rng) {
  const e = pickEntry(rng, 'frame');
  if (!e) return;
  const c = rng.chance(0.3) ? pickCopy(rng) : copies[e.copy];
  const cross = c.id !== e.copy;
  if (rng.chance(0.3)) collect(rng);
  verifyDecode(`frame.decode() (copy ${c.id} on copy ${e.copy})`, () => c.frameDesc.decode.value.call(e.obj), e.model, {
    must: !cross,
    cross,
  });
}

function opDecodeFrames(rng) {
  const e = pickEntry(rng, 'gif');
  if (!e) return;
  const c = rng.chance(0.3) ? pickCopy(rng) : copies[e.copy];
  const cross = c.id !== e.copy;
  if (rng.chance(0.3)) collect(rng);
  const what = `gif.decodeFrames() (copy ${c.id} on copy ${e.copy})`;
  verifyDecodeFrames(what, () => c.gifDesc.decodeFrames.value.call(e.obj), e.model, { must: !cross, cross });
  // decodeFrames() equals each frame's decode().
  const m = e.model;
  const cheap = !M.renderRefusal(m.frames) && M.renderBytes(m.frames) <= CHEAP_BYTES && m.frames.length <= 200;
  if (!cross && cheap && !m.frames.some((f) => f.stream.unknown)) {
    const all = call(what, () => e.obj.decodeFrames(), { must: true });
    const frames = call('gif.frames', () => e.obj.frames, { must: true });
    if (all.ok && frames.ok) {
      frames.value.forEach((f, i) => {
        const one = call(`frames[${i}].decode()`, () => f.decode(), { must: true });
        if (one.ok) {
          const d = bytesDiff(all.value[i], one.value);
          if (d) mismatch(`decodeFrames()[${i}] against frames[${i}].decode()`, d);
        }
      });
    }
  }
}

function expectScreens(what, run, lsd, frames, rules, refusal) {
  if (refusal) {
    const r = call(what, run, { ...rules, must: false, allow: ['GenericFailure'] });
    if (r.ok) mismatch(what, 'composed, want a refusal');
    return;
  }
  const r = call(what, run, rules);
  if (!r.ok) return;
  const d = screensDiff(r.value, M.composeModel(lsd, frames));
  if (d) mismatch(what, d);
}

function opCompose(rng) {
  const e = pickEntry(rng, 'gif');
  if (!e || !composeAffordable(e.model)) return;
  const c = rng.chance(0.35) ? pickCopy(rng) : copies[e.copy];
  const cross = c.id !== e.copy;
  if (rng.chance(0.3)) collect(rng);
  const m = e.model;
  const refusal = M.composeRefusal(m.lsd, m.frames);
  const rules = { must: !cross, cross };
  expectScreens(`compose(gif) (copy ${c.id} on copy ${e.copy})`, () => c.pkg.compose(e.obj), m.lsd, m.frames, rules, refusal);
  if (rng.chance(0.4)) {
    // compose of the frames reassigned to a plain object draws the same.
    const frames = call('gif.frames', () => e.obj.frames, { must: true });
    if (!frames.ok) return;
    const target = { lsd: { width: m.lsd.width, height: m.lsd.height }, frames: frames.value };
    const what = `compose({lsd, frames}) (copy ${c.id} on frames of copy ${e.copy})`;
    expectScreens(what, () => c.pkg.compose(target), m.lsd, m.frames, rules, refusal);
  }
}

// composeEach over a Gif, or over a plain { lsd, frames } whose frames change between steps: the
// reference is fed each frame as it is when the generator reaches it.
function opComposeEach(rng) {
  const overGif = rng.chance(0.5);
  let lsd;
  let items;
  let source;
  let srcCopy;
  if (overGif) {
    const e = pickEntry(rng, 'gif');
    if (!e || !composeEachAffordable(e.model)) return;
    lsd = e.model.lsd;
    items = e.model.frames.map((model) => ({ entry: { model } }));
    source = e.obj;
    srcCopy = e.copy;
  } else {
    const list = frameList(rng, rng.int(0, 8));
    lsd = { width: rng.int(1, 40), height: rng.int(1, 40) };
    items = list.map((x) => ({ entry: x.entry }));
    source = { lsd: { width: lsd.width, height: lsd.height }, frames: list.map((x) => x.obj) };
    if (!composeEachAffordable({ lsd, frames: items.map((x) => x.entry.model) })) return;
    srcCopy = list.length ? list[0].entry.copy : -1;
  }
  const c = rng.chance(0.35) ? pickCopy(rng) : copies[Math.max(0, srcCopy)];
  const cross = items.some((x) => x.entry.copy !== undefined && x.entry.copy !== c.id) || (overGif && srcCopy !== c.id);
  const what = `composeEach(${overGif ? 'gif' : '{lsd, frames}'}) (copy ${c.id}, frames of copy ${srcCopy})`;
  note(what);
  const rules = { must: !cross, cross };
  if (M.composeEachRefusal(lsd)) {
    const r = call(what, () => c.pkg.composeEach(source).next(), { ...rules, must: false, allow: ['GenericFailure'] });
    if (r.ok) mismatch(what, 'composed a screen, want a refusal');
    return;
  }
  const it = call(what, () => c.pkg.composeEach(source), rules);
  if (!it.ok) return;
  const ref = new M.ReferenceCompositor(lsd.width, lsd.height);
  let index = 0;
  const stopAt = rng.chance(0.2) ? rng.int(0, items.length) : Infinity;
  for (;;) {
    // The generator reads the next frame that makes a screen; the reference takes the frames up to it.
    const step = call(`${what}: step`, () => it.value.next(), rules);
    if (!step.ok) return;
    if (step.value.done) break;
    const got = step.value.value;
    let want;
    while (index < items.length && want === undefined) {
      const data = ref.step(items[index].entry.model);
      const { delayTime } = items[index].entry.model.gcd;
      if (data !== undefined) want = { index, data, width: lsd.width, height: lsd.height, delayTime };
      index += 1;
    }
    if (want === undefined) return mismatch(what, `screen of frame ${got?.index} past the last frame`);
    want.delay = want.delayTime * 10;
    const d = screenDiff(got, want);
    if (d) return mismatch(`${what}: screen of frame ${want.index}`, d);
    if (index >= stopAt) {
      call(`${what}: return()`, () => it.value.return(), rules);
      return;
    }
    const between = rng.weighted([
      [4, 'none'],
      [2, 'collect'],
      [overGif ? 0 : 2, 'mutate'],
      [overGif ? 2 : 0, 'reassign'],
    ]);
    if (between === 'collect') collect(rng);
    else if (between === 'mutate' && index < items.length) {
      // A frame not reached yet changes: the generator must draw it as it is now.
      const target = items[rng.int(index, items.length - 1)].entry;
      assignField(rng, target, rng.pick(['gcd', 'im', 'indexStream', 'colorTable']), 1);
    } else if (between === 'reassign') {
      // The generator drew from the frames as they were when it started.
      call(`${what}: gif.frames = [] between steps`, () => {
        copies[srcCopy].gifDesc.frames.set.call(source, []);
      }, { must: true });
      const e = pool.gif.find((x) => x.obj === source);
      if (e) e.model = M.withField(e.model, 'frames', Object.freeze([]));
      collect(rng);
    }
  }
  while (index < items.length) {
    if (ref.step(items[index].entry.model) !== undefined) return mismatch(what, `ended before the screen of frame ${index}`);
    index += 1;
  }
}

// compose and composeEach of { lsd, frames } arrays with holes, huge lengths, getters, and
// objects that only look like frames.
function opComposeObject(rng) {
  const list = frameList(rng, rng.int(0, 6));
  const lsd = { width: rng.int(1, 24), height: rng.int(1, 24) };
  const mode = rng.weighted([
    [3, 'getters'],
    [2, 'hole'],
    [2, 'sparse'],
    [2, 'framelike'],
    [1, 'mixed'],
  ]);
  let frames;
  if (mode === 'getters') {
    // Stable getters: the same frame each read, after a collection or junk.
    frames = [];
    list.forEach((x, i) => {
      const erng = new Rng(mix(rng.int(0, 2 ** 31), i));
      Object.defineProperty(frames, i, {
        enumerable: true,
        get() {
          if (erng.chance(0.5)) collect(erng);
          return x.obj;
        },
      });
    });
  } else if (mode === 'hole') {
    frames = list.map((x) => x.obj);
    frames.splice(rng.int(0, frames.length), 0, undefined);
    delete frames[frames.indexOf(undefined)];
  } else if (mode === 'sparse') {
    frames = new Array(rng.pick([1e6, 100000, 5]));
    list.forEach((x, i) => {
      frames[i] = x.obj;
    });
  } else {
    const like = (m) => ({
      gcd: { ...m.gcd },
      im: { ...m.im },
      decode: () => M.renderFrame(m),
    });
    frames = list.map((x) => (mode === 'framelike' || rng.chance(0.5) ? like(x.entry.model) : x.obj));
  }
  const c = pickCopy(rng);
  const cross = list.some((x) => x.entry.copy !== c.id);
  const models = list.map((x) => x.entry.model);
  const target = { lsd, frames };
  const what = `compose({lsd, frames: ${mode} array of ${frames.length}}) (copy ${c.id})`;
  note(what);
  if (models.some((f) => f.stream.unknown || f.stream.count > 1e6)) return;
  const each = rng.chance(0.4);
  const run = each ? () => Array.from(c.pkg.composeEach(target)) : () => c.pkg.compose(target);
  const rules = { cross, allow: M.composeRefusal(lsd, models) ? ['GenericFailure'] : [] };
  if (mode === 'getters') {
    const refusal = M.composeRefusal(lsd, models) && !each;
    expectScreens(`${each ? 'composeEach' : 'compose'} ${what}`, run, lsd, models, { ...rules, must: !cross }, refusal);
    return;
  }
  // Not all frames: drawn from their decode() by the script, or refused; a screen per frame.
  const r = call(what, run, rules);
  if (!r.ok) return;
  if (!Array.isArray(r.value)) return mismatch(what, 'not an array');
  for (const s of r.value) {
    if (!s || !Buffer.isBuffer(s.data) || s.data.length !== lsd.width * lsd.height * 4) return mismatch(what, 'a screen of the wrong size');
  }
}

function opIndexStream(rng) {
  const e = pickEntry(rng, 'frame');
  if (!e) return;
  const c = rng.chance(0.3) ? pickCopy(rng) : copies[e.copy];
  const cross = c.id !== e.copy;
  if (rng.chance(0.3)) collect(rng);
  // Now and then a long one: 16 million indices of a 4096 x 4096 image without data.
  const limit = rng.chance(0.05) ? 2e7 : 1e6;
  const through = {
    get indexStream() {
      return c.frameDesc.indexStream.get.call(e.obj);
    },
  };
  verifyIndexStream(`frame.indexStream (copy ${c.id} on copy ${e.copy})`, through, e.model, rng, { must: !cross, cross }, limit);
}

// A getter, setter or method of one copy called on an instance of another (or the same, or on
// something that is not its class): the right answer, or InvalidArg.
function opCrossAccessor(rng) {
  const kind = rng.chance(0.5) ? 'gif' : 'frame';
  const e = pickEntry(rng, kind);
  if (!e) return;
  const c = pickCopy(rng);
  const wrongClass = rng.chance(0.1);
  const desc = (kind === 'gif') !== wrongClass ? c.gifDesc : c.frameDesc;
  const names = Object.keys(desc).filter((k) => k !== 'constructor');
  const name = rng.pick(names);
  const d = desc[name];
  const member = `${kind === 'gif' ? 'Gif' : 'Frame'}.${name}`;
  const what = `${wrongClass ? 'wrong class: ' : ''}copy ${c.id} ${member} on a ${kind} of copy ${e.copy}`;
  note(what);
  const cross = c.id !== e.copy;
  if (wrongClass) {
    const target = rng.chance(0.5) ? e.obj : rng.pick([{}, Object.create(desc), null, 5]);
    const fn = d.get ?? d.value;
    // A method of a class on an object of another: the engine's receiver check may refuse it.
    const r = call(what, () => fn.call(target), { cross: true, wrongReceiver: true });
    if (r.ok) mismatch(what, 'accepted an object of another class');
    return;
  }
  const m = e.model;
  if (d.value) {
    // decodeFrames / decode
    if (name === 'decodeFrames') verifyDecodeFrames(what, () => d.value.call(e.obj), m, { must: !cross, cross });
    else verifyDecode(what, () => d.value.call(e.obj), m, { must: !cross, cross });
    return;
  }
  if (rng.chance(0.5) && name !== 'frames') {
    assignField(rng, e, name);
    return;
  }
  if (name === 'indexStream' && (m.stream.count > 1e6 || m.stream.unknown)) return;
  if (name === 'frames' && m.frames.length > 5000) return;
  const r = call(what, () => d.get.call(e.obj), { must: !cross, cross });
  if (!r.ok) return;
  if (name === 'frames') {
    if (!Array.isArray(r.value) || r.value.length !== m.frames.length) {
      return mismatch(what, `${r.value?.length} frames, want ${m.frames.length}`);
    }
    // Frames read through another copy are instances of that copy: they must stay valid when the
    // gif and the collector are gone.
    for (const i of sample(rng, r.value.length, 3)) keep('frame', r.value[i], m.frames[i]);
    if (rng.chance(0.5)) pool.gif = pool.gif.filter((x) => x !== e);
    if (rng.chance(0.5)) collect(rng);
    return;
  }
  const diff = fieldDiff(name, r.value, m[modelField(name)]);
  if (diff) mismatch(what, diff);
}

// Frames assigned across copies, then the source dropped and collected: the bytes must live on.
function opCrossFramesSet(rng) {
  const dst = pickEntry(rng, 'gif');
  const src = pickEntry(rng, 'gif');
  if (!dst || !src || src.model.frames.length > 5000) return;
  const c = rng.chance(0.5) ? pickCopy(rng) : copies[dst.copy];
  const r = call('gif.frames', () => src.obj.frames, { must: true });
  if (!r.ok) return;
  const what = `copy ${c.id} frames setter: gif of copy ${dst.copy} = frames of copy ${src.copy}`;
  note(what);
  const cross = c.id !== dst.copy || c.id !== src.copy;
  const s = call(what, () => c.gifDesc.frames.set.call(dst.obj, r.value), { cross, must: !cross });
  if (!s.ok) return;
  dst.model = M.withField(dst.model, 'frames', src.model.frames);
  if (rng.chance(0.5)) pool.gif = pool.gif.filter((x) => x !== src);
  collect(rng);
  verifyGif(`after ${what}`, dst.obj, dst.model, rng);
}

function opCollect(rng) {
  collect(rng);
  if (rng.chance(0.3)) dropSome(rng, 0.2);
}

function opDrop(rng) {
  dropSome(rng, rng.pick([0.1, 0.3, 1]));
  if (rng.chance(0.5)) collect(rng);
}

function opLoadCopy(rng) {
  if (copies.length >= 7) return;
  const c = loadCopy(rng.pick(copies.map((x) => x.file)), 'reloaded mid-run');
  c.file = addonFile;
  note(`copy ${c.id} loaded`);
}

// ---- asynchronous ops ----------------------------------------------------------------------------------------

// Options for an asynchronous call, with the signal of `kind`. Returns { options, before (the
// call must reject), clean (nothing may stop it), after() (run right after the call) }.
function asyncOptions(rng, model) {
  // before: a reason the call must reject (a signal aborted before it, options it must refuse)
  const plan = { before: null, clean: true, after: () => {}, limitRefused: false, limitInvalid: false };
  const options = {};
  const limitKind = rng.weighted([
    [6, 'default'],
    [1, 'infinity'],
    [2, 'near'],
    [1, 'invalid'],
  ]);
  const need = model ? Math.max(model.lsd.width * model.lsd.height, ...model.frames.map((f) => f.stream.count)) : 0;
  if (limitKind === 'infinity') options.maxPixels = rng.pick([Infinity, 2 ** 64]);
  else if (limitKind === 'near') options.maxPixels = Math.max(1, need + rng.int(-2, 2) + rng.pick([0, 0.5]));
  else if (limitKind === 'invalid') {
    options.maxPixels = rng.pick([0, -5, NaN, '100', null, -Infinity, true]);
    plan.limitInvalid = true;
    plan.clean = false;
  }
  // A positive number limits as its integer part; 2^64 and more lift the limit.
  const given = options.maxPixels;
  const limit = given === undefined ? M.DEFAULT_PIXELS : given >= 2 ** 64 ? Infinity : Math.floor(given);
  if (model && !plan.limitInvalid && M.limitRefusal(model.lsd, model.frames, limit)) plan.limitRefused = true;
  const kind = rng.weighted([
    [6, 'none'],
    [3, 'real'],
    [1, 'pre'],
    [1, 'timeout'],
    [1, 'any'],
    [1, 'fake'],
    [1, 'noRemove'],
    [1, 'noAdd'],
    [0.5, 'noMethods'],
    [1, 'throwingAborted'],
    [1, 'oddAborted'],
    [0.5, 'throwingAdd'],
    [0.5, 'syncListener'],
    [0.5, 'proxy'],
    [1, 'realm'],
    [0.5, 'badOptions'],
    [0.5, 'signalGetter'],
  ]);
  const later = (fn) => schedule(rng, fn);
  plan.kind = kind;
  switch (kind) {
    case 'none':
      break;
    case 'real': {
      const ac = new AbortController();
      options.signal = ac.signal;
      if (rng.chance(0.6)) {
        plan.clean = false;
        const when = rng.chance(0.3) ? 'sync' : 'later';
        if (when === 'sync') plan.after = () => ac.abort(rng.chance(0.5) ? sentinel(rng) : undefined);
        else plan.after = () => later(() => ac.abort());
      }
      break;
    }
    case 'pre':
      options.signal = rng.chance(0.5) ? AbortSignal.abort(sentinel(rng)) : (() => {
        const ac = new AbortController();
        ac.abort();
        return ac.signal;
      })();
      plan.before = 'its signal was aborted before the call';
      plan.clean = false;
      break;
    case 'timeout':
      options.signal = AbortSignal.timeout(rng.int(0, 4));
      plan.clean = false;
      break;
    case 'any': {
      const ac = new AbortController();
      options.signal = AbortSignal.any([ac.signal, AbortSignal.timeout(rng.int(1, 20))]);
      plan.after = () => later(() => ac.abort());
      plan.clean = false;
      break;
    }
    case 'fake':
    case 'noRemove':
    case 'noAdd':
    case 'noMethods': {
      // A signal-like object; listeners it is given are called at a random moment.
      const listeners = [];
      const s = { aborted: false, reason: undefined };
      if (kind !== 'noAdd' && kind !== 'noMethods') s.addEventListener = (type, fn) => listeners.push(fn);
      if (kind !== 'noRemove' && kind !== 'noMethods') s.removeEventListener = () => {};
      options.signal = s;
      if (kind !== 'fake') plan.clean = false;
      if (rng.chance(0.5)) {
        plan.clean = false;
        plan.after = () =>
          later(() => {
            s.aborted = true;
            for (const fn of listeners) fn();
          });
      }
      break;
    }
    case 'throwingAborted': {
      const e = sentinel(rng);
      const first = rng.chance(0.5);
      let reads = 0;
      options.signal = {
        get aborted() {
          reads += 1;
          if (first || reads > 1) throw e;
          return false;
        },
        addEventListener() {},
        removeEventListener() {},
      };
      plan.clean = false;
      break;
    }
    case 'oddAborted': {
      const v = rng.pick([1, 'yes', {}, [], 0, '', NaN, -0, Symbol('a')]);
      const reasonThrows = rng.chance(0.3);
      const e = sentinel(rng);
      options.signal = {
        aborted: v,
        get reason() {
          if (reasonThrows) throw e;
          return 'odd';
        },
        addEventListener() {},
        removeEventListener() {},
      };
      plan.clean = false;
      break;
    }
    case 'throwingAdd': {
      const e = sentinel(rng);
      options.signal = {
        aborted: false,
        addEventListener() {
          throw e;
        },
        removeEventListener() {},
      };
      plan.clean = false;
      break;
    }
    case 'syncListener':
      options.signal = {
        aborted: false,
        addEventListener(type, fn) {
          fn();
          if (rng.chance(0.5)) fn();
        },
        removeEventListener() {},
      };
      plan.clean = false;
      break;
    case 'proxy': {
      const e = sentinel(rng);
      options.signal = new Proxy(
        {},
        {
          has() {
            throw e;
          },
        },
      );
      plan.clean = false;
      break;
    }
    case 'realm': {
      // Signal-like objects of another realm; their failures are that realm's errors.
      const src = rng.pick([
        "({ aborted: false, addEventListener(t, f) { this.f = f; }, removeEventListener() {} })",
        "({ aborted: false })",
        "({ aborted: false, addEventListener(t, f) { this.f = f; } })",
        "({ get aborted() { const e = new Error('other realm'); e.code = 'FuzzHostile'; throw e; } })",
        "({ aborted: false, addEventListener() { const e = new TypeError('other realm'); e.code = 'FuzzHostile'; throw e; }, " +
          'removeEventListener() {} })',
      ]);
      const s = vm.runInContext(src, otherRealm);
      options.signal = s;
      plan.clean = false;
      if (typeof s.addEventListener === 'function' && rng.chance(0.5)) {
        plan.after = () =>
          later(() => {
            if (typeof s.f === 'function') s.f();
          });
      }
      break;
    }
    case 'badOptions':
      plan.clean = false;
      plan.before = 'its options are not an object';
      return { options: rng.pick([5, 'x', true, Symbol('o'), 7n]), plan };
    case 'signalGetter': {
      const e = sentinel(rng);
      plan.clean = false;
      const o = { ...options };
      Object.defineProperty(o, 'signal', {
        enumerable: true,
        get() {
          throw e;
        },
      });
      return { options: o, plan };
    }
    default:
      break;
  }
  if (kind === 'none' && limitKind === 'default' && rng.chance(0.3)) return { options: rng.pick([undefined, null, {}]), plan };
  return { options, plan };
}

// Runs fn at a random later moment: now, after a microtask, an immediate, a timer or a few
// immediates, sometimes after a collection.
function schedule(rng, fn) {
  const when = rng.weighted([
    [2, 'sync'],
    [2, 'microtask'],
    [2, 'immediate'],
    [2, 'timeout'],
    [1, 'immediates'],
  ]);
  const crng = new Rng(mix(rng.int(0, 2 ** 31), 9));
  const at = current;
  const run = () => {
    try {
      if (crng.chance(0.3)) collect(crng);
      fn();
    } catch (e) {
      fail('harness-error', `scheduled: ${describeThrown(e)}`, at);
    }
  };
  if (when === 'sync') run();
  else if (when === 'microtask') queueMicrotask(run);
  else if (when === 'immediate') setImmediate(run);
  else if (when === 'timeout') setTimeout(run, crng.int(0, 3));
  else {
    let n = crng.int(2, 6);
    const again = () => (--n > 0 ? setImmediate(again) : run());
    setImmediate(again);
  }
}

// Collections with junk at random moments while a call is in flight.
function pressure(rng) {
  const n = rng.int(0, 3);
  for (let i = 0; i < n; i += 1) {
    const prng = new Rng(mix(rng.int(0, 2 ** 31), i));
    schedule(prng, () => collect(prng));
  }
}

function settleCheck(what, promise, plan, rules, onValue) {
  return promise.then(
    (value) => {
      if (plan.before) return mismatch(what, `resolved although ${plan.before}`);
      if (plan.limitInvalid) return mismatch(what, 'resolved with an invalid maxPixels');
      if (plan.limitRefused) return mismatch(what, 'resolved past maxPixels');
      return onValue(value);
    },
    (e) => {
      judge(what, e, rules);
    },
  );
}

function decodeAsyncInput(rng, input) {
  const how = rng.weighted([
    [7, 'bytes'],
    [2, 'path'],
    [1, 'invalid'],
  ]);
  if (how === 'path') return { how, arg: input.file ?? tmpFile(input.bytes), exact: true };
  if (how === 'invalid') {
    // Not bytes: also a Gif or Frame instance, of any copy.
    const record = pickEntry(rng, rng.chance(0.5) ? 'gif' : 'frame')?.obj;
    const arg = rng.pick([undefined, null, 5, {}, new ArrayBuffer(4), path.join(tmpDir, 'missing.gif'), record ?? 7]);
    return { how, arg, exact: false };
  }
  const view = inputView(rng, input.bytes);
  return { how: view.form, arg: view.arg, ab: view.ab, exact: view.exact };
}

// decodeAsync with its input detached or shrunk right after the call or at a random later
// moment, hostile signals and collections meanwhile.
function opDecodeAsync(rng) {
  const input = pickInput(rng);
  const c = pickCopy(rng);
  const src = decodeAsyncInput(rng, input);
  const { options, plan } = asyncOptions(rng, input.model);
  const mutation = src.ab && args.detach
    ? rng.weighted([
        [3, 'none'],
        [3, 'detach'],
        [src.ab.resizable ? 3 : 0, 'shrink'],
      ])
    : 'none';
  const what = `decodeAsync(${input.name}, ${src.how}, signal ${plan.kind}, ${mutation}) (copy ${c.id})`;
  note(what);
  let promise;
  try {
    promise = c.pkg.decodeAsync(src.arg, options);
  } catch (e) {
    return void fail('sync-throw', `${what}: ${describeThrown(e)}`);
  }
  plan.after();
  if (mutation !== 'none') {
    let ab = src.ab;
    const mrng = new Rng(mix(rng.int(0, 2 ** 31), 5));
    schedule(rng, () => {
      note(`${mutation} the input of #${current.i}`);
      if (mutation === 'detach') structuredClone(ab, { transfer: [ab] });
      else ab.resize(mrng.int(0, Math.max(0, ab.byteLength - 1)));
      ab = null;
      if (mrng.chance(0.7)) collect(mrng);
    });
  }
  pressure(rng);
  const certain = input.model !== null && src.exact && mutation === 'none' && plan.clean && !plan.limitRefused;
  const rules = { must: certain };
  return settleCheck(what, promise, plan, rules, (gif) => {
    if (src.how === 'invalid') return mismatch(what, 'resolved for an invalid input');
    if (input.model === null) return mismatch(what, 'decoded bytes that must be refused');
    if (!src.exact) return;
    if (!(gif instanceof c.addon.Gif)) return mismatch(what, 'not a Gif of the copy that decoded it');
    const vrng = new Rng(mix(rng.int(0, 2 ** 31), 3));
    verifyGif(what, gif, input.model, vrng);
    // Once more after a collection, with junk over what was freed; then, sometimes, the gif goes
    // to the asynchronous calls of another copy.
    const chained = vrng.chance(0.3) ? pickCopy(vrng) : null;
    const later = new Promise((resolve) => {
      setImmediate(() => {
        collect(vrng);
        verifyGif(`${what}, after a collection`, gif, input.model, vrng);
        resolve();
      });
    });
    if (!chained) return later;
    return later.then(() => chainAsync(vrng, chained, c, gif, input.model, what));
  });
}

// The gif that copy `from` decoded, through decodeFramesAsync or composeAsync of copy `to`.
function chainAsync(rng, to, from, gif, m, what) {
  if (m.frames.some((f) => f.stream.unknown)) return undefined;
  const compose = rng.chance(0.5);
  const refusal = compose ? M.composeRefusal(m.lsd, m.frames) : M.renderRefusal(m.frames);
  const cost = compose ? M.composeBytes(m.lsd, m.frames) + M.composeWork(m.lsd, m.frames) : M.renderBytes(m.frames);
  if (refusal || cost > 16 << 20 || M.limitRefusal(m.lsd, m.frames, M.DEFAULT_PIXELS)) return undefined;
  const cross = to.id !== from.id;
  const call = `${compose ? 'composeAsync' : 'decodeFramesAsync'} (copy ${to.id}) of the result of ${what}`;
  let promise;
  try {
    promise = compose ? to.pkg.composeAsync(gif) : to.pkg.decodeFramesAsync(gif);
  } catch (e) {
    return void fail('sync-throw', `${call}: ${describeThrown(e)}`);
  }
  return settleCheck(call, promise, { before: null }, { cross, must: !cross }, (value) => {
    if (compose) {
      const d = screensDiff(value, M.composeModel(m.lsd, m.frames));
      if (d) mismatch(call, d);
      return;
    }
    if (!Array.isArray(value) || value.length !== m.frames.length) {
      return mismatch(call, `${value?.length} buffers, want ${m.frames.length}`);
    }
    for (let i = 0; i < value.length; i += 1) {
      const d = bytesDiff(value[i], M.renderFrame(m.frames[i]));
      if (d) return mismatch(`${call}[${i}]`, d);
    }
  });
}

// decodeFramesAsync / composeAsync of a pool gif (from any copy), the gif changed, dropped and
// collected right after the call: the result is of the frames as they were at the call.
function opFramesAsync(rng, which) {
  const e = pickEntry(rng, 'gif');
  if (!e) return undefined;
  const m = e.model;
  if (m.frames.some((f) => f.stream.unknown)) return undefined;
  const refusal = which === 'compose' ? M.composeRefusal(m.lsd, m.frames) : M.renderRefusal(m.frames);
  const cost = which === 'compose' ? M.composeBytes(m.lsd, m.frames) + M.composeWork(m.lsd, m.frames) : M.renderBytes(m.frames);
  const { options, plan } = asyncOptions(rng, m);
  if (!refusal && !plan.limitRefused && !plan.limitInvalid && cost > 16 << 20) return undefined;
  const c = rng.chance(0.4) ? pickCopy(rng) : copies[e.copy];
  const cross = c.id !== e.copy;
  const what = `${which === 'compose' ? 'composeAsync' : 'decodeFramesAsync'}(gif of copy ${e.copy}, signal ${plan.kind}) (copy ${c.id})`;
  note(what);
  let promise;
  const gif = e.obj;
  try {
    promise = which === 'compose' ? c.pkg.composeAsync(gif, options) : c.pkg.decodeFramesAsync(gif, options);
  } catch (err) {
    return void fail('sync-throw', `${what}: ${describeThrown(err)}`);
  }
  plan.after();
  // Changes after the call do not reach it.
  const after = rng.weighted([
    [2, 'none'],
    [2, 'reassign'],
    [2, 'drop'],
    [1, 'lsd'],
  ]);
  if (after === 'reassign') {
    const r = call('gif.frames = [] after the call', () => {
      gif.frames = [];
    }, { must: true });
    if (r.ok) e.model = M.withField(e.model, 'frames', Object.freeze([]));
  } else if (after === 'lsd') {
    const r = call('gif.lsd = 1x1 after the call', () => {
      gif.lsd = { ...m.lsd, width: 1, height: 1 };
    }, { must: true });
    if (r.ok) e.model = M.withField(e.model, 'lsd', M.freezeRecord(M.LSD_FIELDS, { ...m.lsd, width: 1, height: 1 }));
  } else if (after === 'drop') {
    pool.gif = pool.gif.filter((x) => x !== e);
  }
  if (rng.chance(0.5)) collect(rng);
  pressure(rng);
  const allow = [];
  if (refusal || plan.limitRefused) allow.push('GenericFailure');
  if (!plan.clean) allow.push('ABORT_ERR');
  const rules = { cross, allow, must: !cross && plan.clean && !plan.limitRefused && !refusal };
  return settleCheck(what, promise, plan, rules, (value) => {
    if (refusal) return mismatch(what, 'resolved, want a refusal');
    if (which === 'compose') {
      const d = screensDiff(value, M.composeModel(m.lsd, m.frames));
      if (d) mismatch(what, d);
      return;
    }
    if (!Array.isArray(value) || value.length !== m.frames.length) {
      return mismatch(what, `${value?.length} buffers, want ${m.frames.length}`);
    }
    for (let i = 0; i < value.length; i += 1) {
      const d = bytesDiff(value[i], M.renderFrame(m.frames[i]));
      if (d) return mismatch(`${what}[${i}]`, d);
    }
  });
}

// ---- ops that take minutes on today's code ----------------------------------------------------------------------

// indexStream of a 65535 x 2048 image without data: 134 million values, just under the length
// the addon refuses, gigabytes of heap (the driver gives node 1.5 GB).
function opSlowIndexStream(rng) {
  const input = inputs.slow[0];
  const c = pickCopy(rng);
  const gif = c.addon.Decoder.decodeBuffer(input.bytes);
  const frame = gif.frames[0];
  const r = call('indexStream of 65535 x 2048', () => frame.indexStream, {});
  if (r.ok) {
    const d = streamDiff(r.value, input.model.frames[0].stream);
    if (d) mismatch('indexStream of 65535 x 2048', d);
  }
}

// compose of { lsd, frames } whose array announces 2^32 - 1 elements, nearly all holes.
function opSlowSparseCompose(rng) {
  const list = frameList(rng, 2);
  const frames = list.map((x) => x.obj);
  frames.length = 2 ** 32 - 1;
  const c = pickCopy(rng);
  const target = { lsd: { width: 2, height: 2 }, frames };
  call('compose of a 2^32 - 1 element array', () => c.pkg.compose(target), { cross: true, allow: ['GenericFailure'] });
}

// gif.frames of 40,000 frames sharing one table, read, assigned to a gif of another copy (or the
// same), the source gone and collected, read back.
function opManyFrames(rng) {
  const input = inputs.many;
  const a = pickCopy(rng);
  const b = rng.chance(0.5) ? pickCopy(rng) : a;
  let gif = a.addon.Decoder.decodeBuffer(input.bytes);
  const n = input.model.frames.length;
  const frames = call(`gif.frames of ${n} frames`, () => gif.frames, { must: true });
  if (!frames.ok) return;
  if (frames.value.length !== n) return mismatch(`gif.frames of ${n} frames`, `${frames.value.length} frames`);
  for (const i of sample(rng, n, 4)) verifyFrame(`frames[${i}] of ${n}`, frames.value[i], input.model.frames[i], rng);
  const other = b.addon.Decoder.decodeBuffer(inputs.fixtures[0].bytes);
  const what = `${n} frames of copy ${a.id} assigned to a gif of copy ${b.id}`;
  note(what);
  const s = call(what, () => {
    other.frames = frames.value;
  }, { cross: a.id !== b.id, must: a.id === b.id });
  if (!s.ok) return;
  gif = null;
  frames.value = null;
  collect(rng);
  const back = call(`${what}; read back`, () => other.frames, { must: true });
  if (!back.ok) return;
  if (back.value.length !== n) return mismatch(`${what}; read back`, `${back.value.length} frames`);
  for (const i of sample(rng, n, 4)) verifyFrame(`${what}; frames[${i}]`, back.value[i], input.model.frames[i], rng);
  void gif;
}

// ---- the schedule -------------------------------------------------------------------------------------------------------

const OPS = [
  [10, 'decode', opDecode],
  [10, 'verify', opVerify],
  [7, 'readFrames', opReadFrames],
  [14, 'assignField', opAssignField],
  [8, 'assignFrames', opAssignFrames],
  [4, 'frameDecode', opFrameDecode],
  [4, 'decodeFrames', opDecodeFrames],
  [5, 'compose', opCompose],
  [4, 'composeEach', opComposeEach],
  [3, 'composeObject', opComposeObject],
  [3, 'indexStream', opIndexStream],
  [8, 'crossAccessor', opCrossAccessor],
  [4, 'crossFramesSet', opCrossFramesSet],
  [3, 'collect', opCollect],
  [2, 'drop', opDrop],
  [0.1, 'loadCopy', opLoadCopy],
  [9, 'decodeAsync', opDecodeAsync],
  [4, 'decodeFramesAsync', (rng) => opFramesAsync(rng, 'frames')],
  [4, 'composeAsync', (rng) => opFramesAsync(rng, 'compose')],
  [0.3, 'manyFrames', opManyFrames],
  [args.slowWeight * 4, 'slowIndexStream', opSlowIndexStream],
  [args.slowWeight, 'slowSparseCompose', opSlowSparseCompose],
].filter(
  ([w, name]) =>
    w > 0 && !args.exclude.includes(name) && (args.only === null || args.only.includes(name)) && (args.copies > 1 || name !== 'loadCopy'),
);
if (OPS.length === 0) throw new Error('no ops left to run');

let progressFd = null;
// The op running, also where the watchdog can read it while this thread is busy in native code.
const running = new Int32Array(new SharedArrayBuffer(8));
function progress(i, name) {
  running[0] = i;
  running[1] = OPS.findIndex((o) => o[1] === name);
  if (progressFd === null) return;
  const line = `${i} ${name}`.padEnd(48);
  fs.writeSync(progressFd, line, 0);
}

// A thread that ends the process when its resident memory passes the limit: an op that runs
// away (a loop over 2^32 elements that keeps a handle for each) would otherwise take the machine.
function startWatchdog() {
  if (!(args.rssLimitMb > 0)) return;
  const source = `
    const { workerData: { limit, running, names } } = require('node:worker_threads');
    const fs = require('node:fs');
    setInterval(() => {
      const rss = process.memoryUsage.rss();
      if (rss > limit) {
        fs.writeSync(2, 'FUZZ-RSS-LIMIT ' + Math.round(rss / 1048576) + ' MB at #' + running[0] + ' ' + names[running[1]] + '\\n');
        process.kill(process.pid, 'SIGKILL');
      }
    }, 100);`;
  const w = new Worker(source, {
    eval: true,
    workerData: { limit: args.rssLimitMb * 1048576, running, names: OPS.map((o) => o[1]) },
  });
  w.on('error', (e) => fail('harness-error', `watchdog: ${describeThrown(e)}`));
  w.unref();
}

// A call whose promise never settles leaves nothing for the event loop to wait for: node would
// end the process while the schedule awaits it. 'beforeExit' says so; the wait gives up on it.
let drained = null;
process.on('beforeExit', () => {
  if (drained) {
    const wake = drained;
    drained = null;
    wake();
  }
});

async function settle(list) {
  const gaveUp = new Promise((resolve) => {
    drained = resolve;
  });
  await Promise.race([Promise.all(list.map((x) => x.promise)), gaveUp]);
  drained = null;
  for (const x of list) {
    if (!x.settled) fail('never-settled', `the promise of the call never settled: ${x.what}`, x.at, `${x.at.name}: never settled`);
  }
}

async function main() {
  if (args.progress) progressFd = fs.openSync(args.progress, 'w');
  startWatchdog();
  const primary = loadCopy(addonFile, 'primary');
  primary.file = addonFile;
  if (args.copies > 1) loadCopy(addonFile, 'required again').file = addonFile;
  if (args.copies > 2) {
    const linked = path.join(tmpDir, 'linked.node');
    try {
      fs.linkSync(addonFile, linked);
    } catch {
      fs.symlinkSync(addonFile, linked);
    }
    loadCopy(linked, 'hard link').file = linked;
  }
  if (args.copies > 3) {
    const copied = path.join(tmpDir, 'copied.node');
    fs.copyFileSync(addonFile, copied);
    loadCopy(copied, 'copy of the file').file = copied;
  }
  buildInputs(args.seed);

  const inflight = [];
  let done = 0;
  const total = OPS.reduce((n, [w]) => n + w, 0);
  for (let i = 0; i < args.ops; i += 1) {
    if (Date.now() > args.until) break;
    const rng = new Rng(mix(args.seed, i));
    let r = rng.float() * total;
    let op = OPS[OPS.length - 1];
    for (const o of OPS) {
      r -= o[0];
      if (r < 0) {
        op = o;
        break;
      }
    }
    current = { i, name: op[1] };
    progress(i, op[1]);
    if (args.trace) process.stderr.write(`#${i} ${op[1]}\n`);
    const at = current;
    try {
      const result = op[2](rng);
      if (result && typeof result.then === 'function') {
        inflight.push({
          at,
          what: lastCall,
          promise: result.then(
            () => {},
            (e) => fail('harness-error', `async op: ${describeThrown(e)} ${e?.stack?.split('\n')[1] ?? ''}`, at),
          ),
          settled: false,
        });
        const last = inflight[inflight.length - 1];
        last.promise.then(() => {
          last.settled = true;
        });
      }
    } catch (e) {
      fail('harness-error', `${describeThrown(e)} ${e?.stack?.split('\n').slice(1, 3).join(' ') ?? ''}`, at);
    }
    done = i + 1;
    const limit = 1 + (mix(args.seed, i, 1) % 6);
    if (inflight.length > limit) await settle(inflight.splice(0, inflight.length - limit));
    if (inflight.length > 0 || rng.chance(0.2)) await new Promise(setImmediate);
  }
  current = { i: done, name: 'drain' };
  progress(done, 'drain');
  // Every call must settle.
  await settle(inflight);
  gc();
  return done;
}

main()
  .then((done) => {
    process.stdout.write(`FUZZ-RESULT ${JSON.stringify({ seed: args.seed, ops: done, failures })}\n`);
    fs.rmSync(tmpDir, { recursive: true, force: true });
    process.exit(failures.length ? 1 : 0);
  })
  .catch((e) => {
    fail('harness-error', `${describeThrown(e)} ${e?.stack ?? ''}`);
    process.stdout.write(`FUZZ-RESULT ${JSON.stringify({ seed: args.seed, ops: current.i, failures })}\n`);
    process.exit(1);
  });

