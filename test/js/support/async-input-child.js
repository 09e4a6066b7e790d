'use strict';
// Run by async.test.js with --expose-gc, one case a process: decodeAsync of a Buffer input whose
// ArrayBuffer is transferred or shrunk while the call is in flight, or of an aborted call while it
// copies its input. The pool is held at its gate (holdPool) until the input's memory has gone, so
// that a decode reading the caller's bytes reads freed or inaccessible pages: that ends this
// process (SIGSEGV, or the sanitizer's report), not the test runner. Prints one JSON line.
//
// Usage: node --expose-gc async-input-child.js ADDON ROOT FILE CASE
//   CASE: {transfer|shrink}-{call|slice}, before-call, abort-copy, two-at-once, order

const fs = require('node:fs');
const path = require('node:path');

const [addonPath, root, file, name] = process.argv.slice(2);
const addon = require(addonPath);
let slices = 0;
// The input of each slice copied, by its label in `labels`.
const sliceInputs = [];
const labels = new Map();
const inputOf = new WeakMap();
// The binding as lib/async.js sees it, with the slices of the copy counted.
const counted = Object.create(addon, {
  copyInput: { value: (input) => { const copy = addon.copyInput(input); inputOf.set(copy, labels.get(input)); return copy; } },
  copyInputSlice: { value: (copy) => { slices += 1; sliceInputs.push(inputOf.get(copy)); return addon.copyInputSlice(copy); } },
});
const { decodeAsync } = require(path.join(root, 'lib', 'async.js'))(counted);

const bytes = fs.readFileSync(file);
// Frames, tables and digests of every index stream and rendered frame.
function snapshot(gif) {
  const digest = (b) => require('node:crypto').createHash('sha256').update(b).digest('hex');
  return JSON.stringify({
    version: gif.version, lsd: gif.lsd, globalTable: gif.globalTable,
    frames: gif.frames.map((f) => ({ gcd: f.gcd, im: f.im, colorTable: f.colorTable, index: digest(Buffer.from(f.indexStream)) })),
    rendered: gif.decodeFrames().map(digest),
  });
}
const want = snapshot(addon.Decoder.decodeBuffer(bytes));

const turn = () => new Promise((resolve) => setImmediate(resolve));
async function release() {
  for (let i = 0; i < 4; i++) {
    globalThis.gc();
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}
const changes = {
  transfer: (buffer) => void structuredClone(buffer, { transfer: [buffer] }),
  shrink: (buffer) => buffer.resize(buffer.byteLength >> 1),
};
const settle = (promise) => promise.then(
  (gif) => ({ resolved: true, same: snapshot(gif) === want }),
  (e) => ({ error: { name: e.name, code: e.code, message: e.message } }));

async function run() {
  // A resizable ArrayBuffer for shrink, a plain one for the rest; the view tracks its length.
  const buffer = name.startsWith('shrink') ? new ArrayBuffer(bytes.length, { maxByteLength: bytes.length })
    : new ArrayBuffer(bytes.length);
  const view = new Uint8Array(buffer);
  view.set(bytes);
  addon.holdPool(true);
  try {
    if (name === 'before-call') {
      changes.transfer(buffer);
      await release();
      const sync = (() => {
        try {
          addon.Decoder.decodeBuffer(view);
        } catch (e) {
          return { error: { name: e.name, code: e.code, message: e.message } };
        }
        return { resolved: true };
      })();
      const got = settle(decodeAsync(view));
      addon.holdPool(false);
      return { ...(await got), sync };
    }
    if (name === 'two-at-once') {
      // Slices copied between two runs of an Immediate that queues itself: one turn's worth.
      addon.holdPool(false);
      const calls = [settle(decodeAsync(view)), settle(decodeAsync(Buffer.from(bytes)))];
      let most = 0;
      let last = slices;
      let ticking = true;
      const tick = () => {
        most = Math.max(most, slices - last);
        last = slices;
        if (ticking) setImmediate(tick);
      };
      setImmediate(tick);
      const outcomes = await Promise.all(calls);
      ticking = false;
      return { outcomes, mostSlicesInATurn: most };
    }
    if (name === 'order') {
      // Two copies of the input and its first 3 MiB, called in that order: the inputs whose
      // slices were copied, in runs of the same input.
      addon.holdPool(false);
      const inputs = [[view, 'whole'], [Buffer.from(bytes), 'whole again'], [Buffer.from(bytes.subarray(0, 3 << 20)), 'first 3 MiB']];
      for (const [input, label] of inputs) labels.set(input, label);
      await Promise.all(inputs.map(([input]) => settle(decodeAsync(input))));
      const runs = [];
      for (const input of sliceInputs) {
        if (runs.at(-1)?.input !== input) runs.push({ input, slices: 0 });
        runs.at(-1).slices += 1;
      }
      return { runs };
    }
    if (name === 'abort-copy') {
      const started = addon.poolCounts().started;
      const controller = new AbortController();
      const got = settle(decodeAsync(view, { signal: controller.signal }));
      await turn();
      controller.abort();
      const outcome = await got;
      const before = slices;
      await release();
      addon.holdPool(false);
      await release();
      return { ...outcome, slicesAfterAbort: slices - before, stagesRun: addon.poolCounts().started - started };
    }
    const [how, when] = name.split('-');
    const got = settle(decodeAsync(view));
    if (when === 'slice') await turn();
    const copied = slices;
    changes[how](buffer);
    await release();
    addon.holdPool(false);
    return { ...(await got), slicesBeforeChange: copied };
  } finally {
    addon.holdPool(false);
  }
}

run().then((outcome) => console.log(JSON.stringify(outcome)), (e) => {
  console.error(e);
  process.exit(1);
});
