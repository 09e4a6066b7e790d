'use strict';
// Run with --expose-gc by leaks.test.js: many decodes of valid and throwing inputs, then
// collection; the addon's live-record count must fall to zero and resident memory stay put.
// Prints one JSON line of findings.

const fs = require('node:fs');
const path = require('node:path');

const [addonPath, fixtureDir, countText] = process.argv.slice(2);
const addon = require(addonPath);
const { Decoder } = addon;
const count = Number(countText);

const read = (name) => fs.readFileSync(path.join(fixtureDir, name));
const valid = ['anim-optimized.gif', 'anim-interlaced.gif', 'transparent.gif', 'tiny-7x3.gif',
  'no-global-table.gif', 'early-end-code.gif', 'zero-size-images.gif'].map(read);
const anim = read('anim-local-tables.gif');
const throwing = [
  read('truncated-in-image.gif'),
  read('bad-application-id.gif'),
  anim.subarray(0, 5),
  anim.subarray(0, anim.length >> 1),
  Buffer.from('not a gif at all'),
  Buffer.alloc(0),
];
// Arguments the entry points refuse before any parse.
const refused = [() => Decoder.decodeBuffer(42), () => Decoder.decodeBuffer(), () => Decoder.decodePath('/nonexistent/x.gif')];

const tick = () => new Promise((resolve) => setImmediate(resolve));
async function collect() {
  for (let i = 0; i < 10; i++) {
    globalThis.gc();
    await tick();
  }
}

let decoded = 0;
let threw = 0;
function once(i) {
  try {
    if (i % 5 === 4) {
      refused[i % refused.length]();
    } else if (i % 5 === 3) {
      Decoder.decodeBuffer(throwing[i % throwing.length]);
    } else {
      const gif = Decoder.decodeBuffer(valid[i % valid.length]);
      const frames = gif.frames;
      for (const frame of frames) frame.decode();
      gif.decodeFrames();
      // Instances assigned back copy their records; the old ones become garbage.
      gif.frames = frames;
      const stream = frames[0].indexStream;
      frames[0].indexStream = stream;
      decoded += 1;
      return;
    }
  } catch (e) {
    if (!(e instanceof Error) || typeof e.code !== 'string') throw new Error(`uncoded failure: ${e}`, { cause: e });
    threw += 1;
  }
}

async function run(n) {
  for (let i = 0; i < n; i++) {
    once(i);
    if (i % 500 === 499) await tick(); // let finalisers run as they would in a server
  }
}

(async () => {
  // Warm-up fills the caches and code space that the measured run reuses.
  await run(1000);
  await collect();
  const liveAfterWarmUp = addon.liveRecords();
  const before = process.memoryUsage.rss();
  decoded = 0;
  threw = 0;
  await run(count);
  await collect();
  const growth = process.memoryUsage.rss() - before;
  console.log(JSON.stringify({ decoded, threw, liveAfterWarmUp, live: addon.liveRecords(), growth }));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
