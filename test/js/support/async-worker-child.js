'use strict';
// Run with --expose-gc by async.test.js: workers that queue asynchronous calls and are
// terminated at different moments of them, then 1,000 calls on the main thread aborted at
// different moments. Prints one JSON line of findings.

const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const tick = () => new Promise((resolve) => setImmediate(resolve));

if (!isMainThread) {
  const { root, file } = workerData;
  const pkg = require(root);
  const bytes = require('node:fs').readFileSync(file);
  const gif = pkg.Decoder.decodeBuffer(bytes);
  for (let i = 0; i < 8; i++) {
    pkg.decodeAsync(i % 2 === 0 ? bytes : file)
      .then((decoded) => pkg.decodeFramesAsync(decoded))
      .then(() => parentPort.postMessage('settled'));
    pkg.composeAsync(gif);
  }
  parentPort.postMessage('queued');
} else {
  const [root, file] = process.argv.slice(2);
  const pkg = require(root);
  // The .node file the package loaded (lib/native.js: GIF_ADDON_PATH, else the build under test
  // that GIF_ADDON names, else the local build), for its liveRecords().
  const addonFile = process.env.GIF_ADDON_PATH || process.env.GIF_ADDON || path.join(root, 'build', 'gif_addon.node');
  const addon = require(path.resolve(addonFile));

  (async () => {
    let terminated = 0;
    for (let cycle = 0; cycle < 12; cycle++) {
      const worker = new Worker(__filename, { workerData: { root, file } });
      worker.on('error', (e) => { throw e; });
      // Every message is kept from the start: a worker's messages can arrive together, before a
      // listener added after the first one would be there.
      const messages = [];
      let heard = () => {};
      worker.on('message', (m) => {
        messages.push(m);
        heard();
      });
      const until = (seen) => new Promise((resolve) => {
        heard = () => seen() && resolve();
        heard();
      });
      // At once (the addon may still be loading), once all is queued, a few turns later, or
      // once the first call has settled.
      const moment = cycle % 4;
      if (moment > 0) await until(() => messages.length > 0);
      if (moment === 2) for (let i = 0; i < 3; i++) await tick();
      if (moment === 3) await until(() => messages.includes('settled'));
      await worker.terminate();
      terminated += 1;
    }

    const aborted = { resolved: 0, rejected: 0 };
    const pending = [];
    for (let i = 0; i < 1000; i++) {
      const controller = new AbortController();
      const input = i % 2 === 0 ? file : require('node:fs').readFileSync(file);
      pending.push(pkg.decodeAsync(input, { signal: controller.signal })
        .then((gif) => (i % 3 === 0 ? pkg.decodeFramesAsync(gif, { signal: controller.signal }) : gif))
        .then(() => { aborted.resolved += 1; }, (e) => {
          if (e.name !== 'AbortError') throw e;
          aborted.rejected += 1;
        }));
      const wait = i % 7;
      if (wait === 0) controller.abort();
      else setTimeout(() => controller.abort(), wait - 1);
      if (i % 50 === 49) await Promise.all(pending.splice(0));
    }
    await Promise.all(pending);

    const sync = pkg.Decoder.decodePath(file).decodeFrames();
    const async = await pkg.decodeFramesAsync(await pkg.decodeAsync(file));
    const decodedAfter = async.every((b, i) => b.equals(sync[i]));
    for (let i = 0; i < 10; i++) {
      globalThis.gc();
      await tick();
    }
    console.log(JSON.stringify({ terminated, live: addon.liveRecords(), decodedAfter, aborted }));
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
