'use strict';
// Run by workers.test.js: workers load the addon next to the main thread, decode at the same time
// as it, and end (one of them terminated mid-work). Prints one JSON line of findings.

const assert = require('node:assert/strict');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

function decodeMany(Decoder, file, count) {
  let pixels = 0;
  for (let i = 0; i < count; i++) {
    const gif = Decoder.decodePath(file);
    pixels += gif.decodeFrames().reduce((n, b) => n + b.length, 0);
    pixels += gif.frames.reduce((n, f) => n + f.decode().length, 0);
  }
  return pixels;
}

function classesWork({ Decoder, Gif, Frame }, file) {
  const gif = Decoder.decodePath(file);
  assert.ok(gif instanceof Gif);
  assert.ok(gif.frames.every((f) => f instanceof Frame));
  assert.throws(() => new Gif(), { message: 'Class contains no `constructor`, can not new it!' });
  return gif.frames.length;
}

if (isMainThread) {
  const [addonPath, file] = process.argv.slice(2);
  const addon = require(addonPath);
  const spawn = (count) => new Worker(__filename, { workerData: { addonPath, file, count } });

  (async () => {
    const finished = [spawn(40), spawn(40)].map((w) => new Promise((resolve, reject) => {
      let message;
      w.on('message', (m) => { message = m; });
      w.on('error', reject);
      w.on('exit', (code) => (code === 0 ? resolve(message) : reject(new Error(`worker exit ${code}`))));
    }));
    const doomed = spawn(1e6);
    await new Promise((resolve) => doomed.once('message', resolve));

    let mainPixels = 0;
    for (let i = 0; i < 20; i++) {
      mainPixels += decodeMany(addon.Decoder, file, 2);
      await new Promise((resolve) => setImmediate(resolve));
    }
    await doomed.terminate();
    const results = await Promise.all(finished);

    // The main thread's classes are untouched by workers that came and went.
    const frames = classesWork(addon, file);
    console.log(JSON.stringify({ results, mainPixels, frames }));
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  const { addonPath, file, count } = workerData;
  const addon = require(addonPath);
  const frames = classesWork(addon, file);
  const holder = addon.Decoder.decodePath(file);  // alive until the worker ends
  parentPort.postMessage({ started: true });
  const pixels = decodeMany(addon.Decoder, file, count);
  parentPort.postMessage({ frames, pixels, held: holder.frames.length });
}
