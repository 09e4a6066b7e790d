#!/usr/bin/env node
// Times composited frames: Decoder.decodeBuffer(buf) + compose(gif), and the same through
// composeEach, beside sharp's composited RGBA of every page
// (sharp(buf, { pages: -1, animated: true }).ensureAlpha().raw().toBuffer()), in one process;
// prints the median milliseconds and the ratios. See bench/README.md.
//
//   node bench/compose-bench.mjs [--runs N] [--only SUBSTRING] [--addon DIR] [--sharp-threads N]
//
// --runs N          timed runs of each (7); the table shows the median
// --addon DIR       the package to load instead of this one (for a before/after comparison)
// --sharp-threads N sharp.concurrency(N); without it sharp keeps its default
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { median, option, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = path.resolve(option('--addon', path.join(here, '..')));
const dataDir = process.env.GIF_BENCH_DATA ?? path.join(here, 'data');
const require = createRequire(path.join(packageDir, 'package.json'));
const runs = Number(option('--runs', 7));
const only = option('--only', '');
const INPUTS = ['photo-1920x1080', 'interlaced-2048x1536', 'flat-3840x2160', 'anim-60x800x600'];

const ours = require(packageDir);
let sharp = null;
try {
  sharp = require('sharp');
  sharp.cache(false);
  if (option('--sharp-threads')) sharp.concurrency(Number(option('--sharp-threads')));
} catch {
  sharp = null;
}

const contenders = [
  {
    name: 'compose',
    run(buf) {
      return ours.compose(ours.Decoder.decodeBuffer(buf)).reduce((n, s) => n + s.data.length, 0);
    },
  },
  {
    name: 'composeEach',
    run(buf) {
      let n = 0;
      for (const s of ours.composeEach(ours.Decoder.decodeBuffer(buf))) n += s.data.length;
      return n;
    },
  },
];
if (sharp) {
  contenders.push({
    name: 'sharp',
    async run(buf) {
      const out = await sharp(buf, { pages: -1, animated: true, limitInputPixels: false })
        .ensureAlpha()
        .raw()
        .toBuffer();
      return out.length;
    },
  });
}


console.log(
  `node ${process.version}, ${os.availableParallelism()} CPUs; median of ${runs} runs after one warm-up; ` +
    `sharp ${sharp ? `with concurrency ${sharp.concurrency()}` : 'not installed'}`,
);
const rows = [];
for (const name of INPUTS.filter((n) => n.includes(only))) {
  const file = path.join(dataDir, `${name}.gif`);
  if (!fs.existsSync(file)) {
    console.error(`${file} is missing: run gif_bench_gen first (bench/README.md)`);
    process.exit(1);
  }
  const buf = fs.readFileSync(file);
  const times = Object.fromEntries(contenders.map((c) => [c.name, []]));
  const bytes = {};
  for (const c of contenders) bytes[c.name] = await c.run(buf); // warm-up
  const sizes = new Set(Object.values(bytes));
  if (sizes.size !== 1) throw new Error(`${name}: RGBA bytes differ: ${JSON.stringify(bytes)}`);
  // Interleaved, so that a change in the machine's load reaches every contender alike.
  for (let r = 0; r < runs; r += 1) {
    for (const c of contenders) {
      const t0 = performance.now();
      await c.run(buf);
      times[c.name].push(performance.now() - t0);
    }
  }
  const ms = Object.fromEntries(contenders.map((c) => [c.name, median(times[c.name])]));
  rows.push([
    name,
    ...contenders.map((c) => ms[c.name].toFixed(1)),
    ...(sharp ? ['compose', 'composeEach'].map((n) => `${(ms.sharp / ms[n]).toFixed(2)}x`) : []),
  ]);
}
printTable(
  [
    'input',
    ...contenders.map((c) => `${c.name} ms`),
    ...(sharp ? ['sharp/compose', 'sharp/composeEach'] : []),
  ],
  rows,
);
