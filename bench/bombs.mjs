#!/usr/bin/env node
// Hostile files, each through every call a user makes: seconds and peak resident memory per
// class and call, or the coded error that refused it. Each cell runs in a child process of its
// own with a time limit, so a call that ran away shows as "killed" instead of stopping the table.
//
//   node bench/bombs.mjs [--addon DIR] [--timeout SECONDS]
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { args, option, peakRssBytes } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = path.resolve(option('--addon', path.join(here, '..')));
const timeout = Number(option('--timeout', '60'));

const u16 = (n) => [n & 255, n >> 8];
const header = (w, h) => Buffer.from([...Buffer.from('GIF89a'), ...u16(w), ...u16(h), 0, 0, 0]);
const image = (w, h, data = [0]) => Buffer.from([0x2c, 0, 0, 0, 0, ...u16(w), ...u16(h), 0, 2, ...data]);
const gce = Buffer.from([0x21, 0xf9, 4, 0, 10, 0, 0, 0]);
const file = (w, h, blocks) => Buffer.concat([header(w, h), ...blocks, Buffer.from([0x3b])]);
const repeat = (n, block) => new Array(n).fill(block);
// Three bytes of data: clear, 0, end at minimum code size 2.
const tiny = [3, 0x44, 0x01, 0x00, 0];

const CLASSES = {
  '64 images of 65535 x 65535 (1.5 KB)': () => file(1, 1, repeat(64, image(65535, 65535, tiny))),
  '85,000 images of 4096 x 4096, no data (1 MB)': () => file(1, 1, repeat(85000, image(4096, 4096))),
  '12 images of 16384 x 16384, no data': () => file(1, 1, repeat(12, image(16384, 16384))),
  'one 65535 x 65535 image on a 10 x 10 screen': () => file(10, 10, [gce, image(65535, 65535, tiny)]),
  '20 images of 1 x 1 on an 8192 x 8192 screen': () => file(8192, 8192, repeat(20, Buffer.concat([gce, image(1, 1, tiny)]))),
  '130,000 control extensions, no image (1 MB)': () => file(16, 16, repeat(130000, gce)),
  '1 MB of one-byte comment sub-blocks': () => file(1, 1, [Buffer.from([0x21, 0xfe]), Buffer.from(new Array(500000).fill([1, 0]).flat()), Buffer.from([0])]),
};

const CALLS = {
  decodeBuffer: (a, buf) => { a.Decoder.decodeBuffer(buf); },
  'gif.frames': (a, buf) => a.Decoder.decodeBuffer(buf).frames.length,
  decodeFrames: (a, buf) => a.Decoder.decodeBuffer(buf).decodeFrames().length,
  compose: (a, buf) => a.compose(a.Decoder.decodeBuffer(buf)).length,
  'decodeAsync + decodeFramesAsync': async (a, buf) => {
    if (!a.decodeAsync) return 'absent';
    return (await a.decodeFramesAsync(await a.decodeAsync(buf, { maxPixels: Infinity }))).length;
  },
  'decodeAsync (default maxPixels)': async (a, buf) => {
    if (!a.decodeAsync) return 'absent';
    return (await a.decodeAsync(buf)).frames.length;
  },
};

const peakMiB = () => peakRssBytes() / 2 ** 20;

if (args.includes('--child')) {
  const require = createRequire(path.join(packageDir, 'package.json'));
  const pkg = require('./index.js');
  const buf = CLASSES[option('--class')]();
  const t = process.hrtime.bigint();
  let outcome;
  try {
    outcome = `ok ${await CALLS[option('--call')](pkg, buf) ?? ''}`.trim();
  } catch (e) {
    outcome = `${e.code ?? e.name}: ${String(e.message).slice(0, 90)}`;
  }
  const seconds = Number(process.hrtime.bigint() - t) / 1e9;
  console.log(JSON.stringify({ seconds, peak: peakMiB(), outcome }));
} else {
  console.log(`package: ${packageDir}; each cell in a fresh process, limit ${timeout} s\n`);
  console.log('| file | call | seconds | peak RSS MiB | outcome |\n|---|---|---|---|---|');
  for (const name of Object.keys(CLASSES)) {
    for (const call of Object.keys(CALLS)) {
      const r = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--child', '--class', name, '--call', call,
        '--addon', packageDir], { encoding: 'utf8', timeout: timeout * 1000 });
      let cell;
      if (r.status === 0) {
        const { seconds, peak, outcome } = JSON.parse(r.stdout);
        cell = `${seconds.toFixed(3)} | ${peak.toFixed(0)} | ${outcome}`;
      } else {
        cell = `— | — | killed (${r.signal ?? `exit ${r.status}`}${r.error?.code === 'ETIMEDOUT' ? `, over ${timeout} s` : ''})`;
      }
      console.log(`| ${name} | ${call} | ${cell} |`);
    }
  }
}
