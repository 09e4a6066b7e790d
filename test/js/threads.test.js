'use strict';
// concurrency(n): the process's one budget of threads for decoding and compositing, where
// GIF_ADDON_THREADS starts it, what it refuses, that every thread of the process shares it, that
// it bounds the threads the addon starts, and that results do not depend on it.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test } = require('node:test');
const { Worker } = require('node:worker_threads');

const pkg = require('../..');
const { fixture, root, runNode, skipWasm } = require('./support/addon.js');
const { writeGif } = require('./support/gif-writer.js');

// The threads of this process, as Linux lists them. Under wine, /proc is the host's and lists the
// wine process's own threads, not Windows' view of them.
const noTaskList = process.platform === 'win32' || !fs.existsSync('/proc/self/task');

// Runs `body` with the budget at `n` and puts the old one back once it has settled.
async function withBudget(n, body) {
  const saved = pkg.concurrency();
  try {
    pkg.concurrency(n);
    return await body();
  } finally {
    pkg.concurrency(saved);
  }
}

// Frames of 1000 × 1000 (a million values, codes with a clear every 14: a frame splits into runs
// across threads) and small ones, one interlaced.
function largeAnimation() {
  const globalTable = Array.from({ length: 16 }, (_, i) => [i * 16, 255 - i * 16, (i * 40) & 255]);
  let s = 12345;
  const noise = (n) => Array.from({ length: n }, () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 16) & 15);
  return writeGif({
    width: 1000, height: 1000, globalTable, frames: [
      { indices: noise(1000 * 1000) },
      { left: 10, top: 20, width: 300, height: 200, indices: noise(300 * 200), disposal: 2, transparent: 3 },
      { indices: noise(1000 * 1000), interlace: true, disposal: 3 },
      { width: 640, height: 480, indices: noise(640 * 480), transparent: 0 },
    ],
  });
}

describe('concurrency', () => {
  const fallback = Math.min(os.availableParallelism(), 8);
  const starts = [
    { name: 'unset', env: undefined, want: fallback },
    { name: '3', env: '3', want: 3 },
    { name: '1', env: '1', want: 1 },
    { name: '256', env: '256', want: 256 },
    { name: '0 is ignored', env: '0', want: fallback },
    { name: '257 is ignored', env: '257', want: fallback },
    { name: 'a fraction is ignored', env: '2.5', want: fallback },
    { name: 'a word is ignored', env: 'four', want: fallback },
    { name: 'a space is ignored', env: ' 3', want: fallback },
    { name: 'an empty value is ignored', env: '', want: fallback },
  ];
  for (const c of starts) {
    test(`GIF_ADDON_THREADS ${c.name}: the budget starts at ${c.want}`, { skip: c.want > 1 && skipWasm.threads }, () => {
      const env = { ...process.env };
      delete env.GIF_ADDON_THREADS;
      if (c.env !== undefined) env.GIF_ADDON_THREADS = c.env;
      const r = runNode(['-e', `console.log(require(${JSON.stringify(root)}).concurrency())`], { env });
      assert.equal(r.status, 0, r.stderr);
      if (c.want === fallback && process.platform === 'win32') {
        // Node counts every processor of the machine there, the budget those of the process's
        // affinity mask, which script cannot read: the most it may be is what is known.
        const budget = Number(r.stdout);
        assert.ok(Number.isInteger(budget) && budget >= 1 && budget <= fallback, `budget ${r.stdout}`);
      } else {
        assert.equal(Number(r.stdout), c.want);
      }
    });
  }

  test('concurrency(n) sets the budget and returns it; concurrency() returns it', async () => {
    await withBudget(1, () => {
      assert.equal(pkg.concurrency(3), 3);
      assert.equal(pkg.concurrency(), 3);
      assert.equal(pkg.concurrency(undefined), 3);
      assert.equal(pkg.concurrency(256), 256);
    });
  });

  const expected = 'concurrency(n): n must be a whole number from 1 to 256, got ';
  const refusals = [
    { value: '4', code: 'NumberExpected', shown: 'String' },
    { value: null, code: 'NumberExpected', shown: 'Null' },
    { value: true, code: 'NumberExpected', shown: 'Boolean' },
    { value: { valueOf: () => 4 }, code: 'NumberExpected', shown: 'Object' },
    { value: 0, code: 'InvalidArg', shown: '0' },
    { value: -2, code: 'InvalidArg', shown: '-2' },
    { value: 1.5, code: 'InvalidArg', shown: '1.5' },
    { value: 257, code: 'InvalidArg', shown: '257' },
    { value: NaN, code: 'InvalidArg', shown: 'NaN' },
    { value: Infinity, code: 'InvalidArg', shown: 'Infinity' },
    { value: -Infinity, code: 'InvalidArg', shown: '-Infinity' },
  ];
  for (const c of refusals) {
    test(`concurrency(${typeof c.value === 'string' ? `'${c.value}'` : String(c.value)}) is refused with ${c.code}`, async () => {
      await withBudget(5, () => {
        assert.throws(() => pkg.concurrency(c.value), { code: c.code, message: expected + c.shown });
        assert.equal(pkg.concurrency(), 5, 'a refused value changes nothing');
      });
    });
  }

  test('every thread of the process shares one budget', { skip: skipWasm.threads }, async () => {
    await withBudget(2, async () => {
      const worker = new Worker(`
        const { parentPort, workerData } = require('node:worker_threads');
        const { concurrency } = require(workerData);
        const seen = concurrency();
        concurrency(7);
        parentPort.postMessage(seen);
      `, { eval: true, workerData: root });
      const [seen] = await Promise.all([
        new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
        new Promise((resolve) => worker.once('exit', resolve)),
      ]);
      assert.equal(seen, 2, 'the worker sees the main thread\'s budget');
      assert.equal(pkg.concurrency(), 7, 'the main thread sees the worker\'s');
    });
  });

  test('the addon starts no more threads than the budget, and keeps them for later calls', {
    skip: (noTaskList && 'needs /proc/self/task') || skipWasm.threads,
  }, () => {
    const file = path.join(os.tmpdir(), `gif-addon-threads-${process.pid}.gif`);
    fs.writeFileSync(file, largeAnimation());
    try {
      const r = runNode(['-e', `
        const fs = require('node:fs');
        const { Decoder, compose, concurrency } = require(${JSON.stringify(root)});
        const threads = () => fs.readdirSync('/proc/self/task').length;
        const gif = Decoder.decodePath(${JSON.stringify(file)});
        const counts = [threads()];
        for (const n of [1, 3, 2]) {
          concurrency(n);
          gif.decodeFrames();
          compose(gif);
          counts.push(threads());
        }
        console.log(JSON.stringify(counts));
      `]);
      assert.equal(r.status, 0, r.stderr);
      const [before, one, three, two] = JSON.parse(r.stdout);
      assert.equal(one, before, 'a budget of 1: every call on its own thread');
      assert.equal(three, before + 2, 'a budget of 3: two helpers');
      assert.equal(two, before + 2, 'the helpers are kept, and one of them serves the next calls');
    } finally {
      fs.rmSync(file, { force: true });
    }
  });

  // The pool's calls in a fresh process whose pool threads have started: the threads the process
  // has after each step, from /proc/self/task.
  const poolThreads = (steps) => {
    const file = path.join(os.tmpdir(), `gif-addon-pool-threads-${process.pid}.gif`);
    fs.writeFileSync(file, largeAnimation());
    try {
      const r = runNode(['-e', `
        const fs = require('node:fs');
        const pkg = require(${JSON.stringify(root)});
        const native = require(${JSON.stringify(path.join(root, 'lib', 'native.js'))});
        const threads = () => fs.readdirSync('/proc/self/task').length;
        (async () => {
          const gif = pkg.Decoder.decodePath(${JSON.stringify(file)});
          pkg.concurrency(1);
          await pkg.decodeFramesAsync(gif); // starts the pool's threads
          const counts = [threads()];
          ${steps}
          console.log(JSON.stringify(counts));
        })();
      `], { env: { ...process.env, UV_THREADPOOL_SIZE: '4' } });
      assert.equal(r.status, 0, r.stderr);
      return JSON.parse(r.stdout);
    } finally {
      fs.rmSync(file, { force: true });
    }
  };
  const hooked = typeof require('../../lib/native.js').holdPool === 'function';

  test('a call alone on the thread pool takes the whole budget', {
    skip: (noTaskList && 'needs /proc/self/task') || skipWasm.threads,
  }, () => {
    // Its 4 screens of a million pixels and 2.37 M values are worth more than 16 threads to
    // compose (a thread per 256 K words to draw or values to decode).
    const [before, eight, sixteen] = poolThreads(`
      for (const n of [8, 16]) {
        pkg.concurrency(n);
        await pkg.decodeFramesAsync(gif);
        await pkg.composeAsync(gif);
        counts.push(threads());
      }`);
    assert.equal(eight, before + 7, 'a budget of 8: 7 helpers');
    assert.equal(sixteen, before + 15, 'a budget of 16: 15 helpers');
  });

  test('calls that share the thread pool share the budget', {
    skip: (noTaskList && 'needs /proc/self/task') || (!hooked && 'needs a test build') || skipWasm.threads,
  }, () => {
    // Held at the pool's gate until all four are queued, then let go together: each takes a
    // quarter of the budget, its own thread and one helper.
    const [before, four] = poolThreads(`
      pkg.concurrency(8);
      native.holdPool(true);
      const started = native.poolCounts().started;
      const calls = Array.from({ length: 4 }, () => pkg.decodeFramesAsync(gif));
      while (native.poolCounts().started < started + 4) await new Promise((resolve) => setTimeout(resolve, 5));
      native.holdPool(false);
      await Promise.all(calls);
      counts.push(threads());`);
    // Four calls of 2 threads start at most 4 helpers (one alone would start 7). A call that ends
    // before the last one begins hands its helper on, asleep, so on a loaded machine there may be
    // fewer.
    const helpers = four - before;
    assert.ok(helpers >= 1 && helpers <= 4, `four calls of 2 threads: ${helpers} helpers`);
  });

  test('frames and screens are the same bytes under every budget', async () => {
    const inputs = [fs.readFileSync(fixture('anim-optimized.gif')), fs.readFileSync(fixture('anim-interlaced.gif')),
      largeAnimation()];
    const render = async (bytes) => {
      const gif = pkg.Decoder.decodeBuffer(bytes);
      return {
        frames: gif.decodeFrames(),
        screens: pkg.compose(gif).map((s) => s.data),
        framesAsync: await pkg.decodeFramesAsync(gif),
        screensAsync: (await pkg.composeAsync(gif)).map((s) => s.data),
      };
    };
    for (const [i, bytes] of inputs.entries()) {
      const want = await withBudget(1, () => render(bytes));
      assert.deepEqual(want.framesAsync, want.frames);
      assert.deepEqual(want.screensAsync, want.screens);
      for (const n of [2, 5, 8]) {
        const have = await withBudget(n, () => render(bytes));
        assert.deepEqual(have, want, `input ${i}, budget ${n}`);
      }
    }
  });
});
