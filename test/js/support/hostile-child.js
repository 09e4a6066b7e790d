'use strict';
// Run by hostile.test.js: one hostile file through a list of calls, in a fresh process so that
// its peak resident memory (VmHWM) can be read before and after each. Prints one JSON line:
// { base, results: [{ call, error: { code, message } | null, growth }] }, memory in MiB.

const fs = require('node:fs');

const [packagePath, name, limit, callList] = process.argv.slice(2);
const { Decoder, decodeAsync, decodeFramesAsync, composeAsync, compose, composeEach } = require(packagePath);
const { files } = require('./hostile-files.js');

const peak = () => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;
const bytes = files[name]();
// The options every call is given: { maxPixels } for a number, {} for the default.
const options = limit === 'default' ? {} : { maxPixels: Number(limit) };

// The frame with the most pixels, for the calls of one frame.
const largest = (gif) => gif.frames.reduce((a, f) => (f.im.width * f.im.height > a.im.width * a.im.height ? f : a));

const calls = {
  decodeAsync: () => decodeAsync(bytes, options),
  decodeFramesAsync: () => decodeFramesAsync(Decoder.decodeBuffer(bytes), options),
  composeAsync: () => composeAsync(Decoder.decodeBuffer(bytes), options),
  decodeBuffer: () => Decoder.decodeBuffer(bytes, options),
  decodeFrames: () => Decoder.decodeBuffer(bytes).decodeFrames(options),
  compose: () => compose(Decoder.decodeBuffer(bytes), options),
  // Its first three screens, which hold what every later one holds.
  composeEach: () => {
    const screens = composeEach(Decoder.decodeBuffer(bytes), options);
    for (let n = 0; n < 3 && !screens.next().done; n += 1);
    screens.return();
  },
  'composeEach (every screen)': () => {
    const screens = composeEach(Decoder.decodeBuffer(bytes), options);
    while (!screens.next().done);
  },
  'frame.decode': () => largest(Decoder.decodeBuffer(bytes)).decode(options),
  'frame.indexBytes': () => largest(Decoder.decodeBuffer(bytes)).indexBytes(options),
};

(async () => {
  const base = peak();
  const results = [];
  for (const call of callList.split(',')) {
    const before = peak();
    let error = null;
    try {
      await calls[call]();
    } catch (e) {
      error = { code: e.code, message: e.message };
    }
    results.push({ call, error, growth: peak() - before });
  }
  console.log(JSON.stringify({ base, results }));
})();
