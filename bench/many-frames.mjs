// Files of very many frames: one read of `gif.frames` and one pass of `composeEach` over N images
// of 0×0 without data, with and without a 256-colour global table that every frame shares. The
// cost per frame must stay flat as N grows. Each case runs in a fresh process.
//   node bench/many-frames.mjs [--counts 250000,500000,1000000] [--addon DIR] [--no-compose]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { args, option, printTable } from './options.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const pkg = path.resolve(option('--addon', root));
const counts = option('--counts', '250000,500000,1000000').split(',').map(Number);
const compose = !args.includes('--no-compose');

// N images of 0×0, 12 bytes each, after a 1×1 screen with or without its global table.
function write(file, count, table) {
  const head = Buffer.from([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, table ? 0xf7 : 0, 0, 0]);
  const image = Buffer.from([0x2c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0]);
  const body = Buffer.alloc(image.length * count);
  for (let i = 0; i < count; i++) image.copy(body, i * image.length);
  fs.writeFileSync(file, Buffer.concat([head, table ? Buffer.alloc(768, 7) : Buffer.alloc(0), body, Buffer.from([0x3b])]));
}

// Run in the child: times, and the major collections each step set off.
const child = `
  const { PerformanceObserver, constants } = require('node:perf_hooks');
  const { Decoder, composeEach } = require(process.argv[1]);
  let majors = 0;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.detail.kind === constants.NODE_PERFORMANCE_GC_MAJOR) majors++;
  }).observe({ entryTypes: ['gc'] });
  const gif = Decoder.decodePath(process.argv[2]);
  const tick = () => new Promise((r) => setImmediate(r));
  (async () => {
    await tick();
    majors = 0;
    let t = process.hrtime.bigint();
    const frames = gif.frames;
    const read = Number(process.hrtime.bigint() - t) / 1e9;
    await new Promise((r) => setTimeout(r, 50)); // the observer hears of collections later
    const readMajors = majors;
    let each = null;
    if (process.argv[3] === 'compose') {
      t = process.hrtime.bigint();
      let n = 0;
      for (const s of composeEach(gif)) n++;
      each = Number(process.hrtime.bigint() - t) / 1e9;
    }
    console.log(JSON.stringify({ n: frames.length, read, readMajors, each }));
  })();
`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'many-frames-'));
const rows = [];
for (const table of [true, false]) {
  for (const count of counts) {
    const file = path.join(dir, `${count}-${table}.gif`);
    write(file, count, table);
    const r = spawnSync(process.execPath, ['-e', child, pkg, file, compose ? 'compose' : ''], { encoding: 'utf8' });
    fs.rmSync(file);
    if (r.status !== 0) throw new Error(r.stderr);
    const f = JSON.parse(r.stdout);
    const ns = (s) => (s === null ? '-' : ((s / f.n) * 1e9).toFixed(0));
    rows.push([f.n, table ? 'global, 256' : 'none', f.read.toFixed(2), ns(f.read), f.readMajors,
      f.each === null ? '-' : f.each.toFixed(2), ns(f.each)]);
  }
}
fs.rmSync(dir, { recursive: true });
console.log(`package: ${pkg}`);
printTable(['frames', 'table', 'gif.frames s', 'ns/frame', 'major GCs', 'composeEach s', 'ns/frame'], rows);
