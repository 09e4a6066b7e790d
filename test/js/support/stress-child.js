'use strict';
// Run with --expose-gc by workers.test.js. Four workers decode 1,000 times each while the main
// thread does the same, then workers are created and terminated, some in the middle of a decode
// loop. Prints one JSON line of findings.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const names = ['anim-optimized.gif', 'anim-interlaced.gif', 'transparent.gif', 'noise-256.gif',
  'early-end-code.gif', 'truncated-in-image.gif'];

// What one decode of a file gives: a digest of every field and rendered byte, or the error.
function digestOf(Decoder, bytes) {
  const hash = crypto.createHash('sha256');
  try {
    const gif = Decoder.decodeBuffer(bytes);
    hash.update(JSON.stringify([gif.version, gif.lsd, gif.globalTable]));
    for (const frame of gif.frames) {
      hash.update(JSON.stringify([frame.gcd, frame.im, frame.colorTable]));
      hash.update(Uint8Array.from(frame.indexStream));
      hash.update(frame.decode());
    }
    for (const block of gif.decodeFrames()) hash.update(block);
  } catch (e) {
    hash.update(`${e.code}: ${e.message}`);
  }
  return hash.digest('hex');
}

// count decodes cycling through the files; every decode of a file must give its first digest.
function decodeMany(Decoder, files, count) {
  const digests = {};
  let mismatches = 0;
  for (let i = 0; i < count; i++) {
    const [name, bytes] = files[i % files.length];
    const d = digestOf(Decoder, bytes);
    if (digests[name] === undefined) digests[name] = d;
    else if (digests[name] !== d) mismatches += 1;
  }
  return { digests, mismatches };
}

if (!isMainThread) {
  const { addonPath, fixtureDir, count, forever } = workerData;
  const { Decoder } = require(addonPath);
  const files = names.map((n) => [n, fs.readFileSync(path.join(fixtureDir, n))]);
  // Instances still alive when the worker ends: its environment's teardown must free them.
  globalThis.held = [Decoder.decodeBuffer(files[0][1]), Decoder.decodeBuffer(files[1][1]).frames];
  parentPort.postMessage({ started: true });
  if (forever) {
    for (;;) decodeMany(Decoder, files, 10);
  }
  parentPort.postMessage(decodeMany(Decoder, files, count));
} else {
  const [addonPath, fixtureDir] = process.argv.slice(2);
  const addon = require(addonPath);
  const files = names.map((n) => [n, fs.readFileSync(path.join(fixtureDir, n))]);
  const tick = () => new Promise((resolve) => setImmediate(resolve));
  const spawn = (data) => new Worker(__filename, { workerData: { addonPath, fixtureDir, ...data } });

  const finished = (worker) => new Promise((resolve, reject) => {
    let result;
    worker.on('message', (m) => { if (!m.started) result = m; });
    worker.on('error', reject);
    worker.on('exit', (code) => (code === 0 ? resolve(result) : reject(new Error(`worker exit ${code}`))));
  });

  (async () => {
    // 4 workers x 1,000 decodes, with 1,000 on the main thread at the same time.
    const workers = [0, 1, 2, 3].map(() => finished(spawn({ count: 1000 })));
    let main = { digests: {}, mismatches: 0 };
    for (let i = 0; i < 100; i++) {
      const part = decodeMany(addon.Decoder, files, 10);
      for (const [name, d] of Object.entries(part.digests)) {
        if (main.digests[name] === undefined) main.digests[name] = d;
        else if (main.digests[name] !== d) main.mismatches += 1;
      }
      main.mismatches += part.mismatches;
      await tick();
    }
    const results = await Promise.all(workers);

    // 20 create/terminate cycles: even ones as soon as the worker has decoded, odd ones at once
    // (while it may still be loading the addon), all in the middle of an endless decode loop.
    let terminated = 0;
    for (let cycle = 0; cycle < 20; cycle++) {
      const worker = spawn({ forever: true });
      worker.on('error', (e) => { throw e; });
      if (cycle % 2 === 0) await new Promise((resolve) => worker.once('message', resolve));
      await new Promise((resolve) => setTimeout(resolve, cycle % 5));
      await worker.terminate();
      terminated += 1;
    }

    const after = decodeMany(addon.Decoder, files, files.length);
    for (let i = 0; i < 10; i++) {
      globalThis.gc();
      await tick();
    }
    const live = typeof addon.liveRecords === 'function' ? addon.liveRecords() : null;
    console.log(JSON.stringify({ main, results, terminated, after, live }));
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
