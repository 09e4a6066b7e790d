// decodePath and decodeAsync(path) on a large animation: the peak resident memory of a process
// that decodes it once, against the size of the file and of its images' codes. The file (600
// frames of 800×600, each with a local table of 256 colours: a drifting plasma with grain, about
// 200 MB) is written into a temporary folder by this script and removed afterwards.
//
//   node bench/path-memory.mjs [--frames N] [--addon DIR ...] [--keep FILE]
//
// Each measurement runs in a child process of its own: `--addon DIR` (more than once) measures
// other checkouts' packages in the same run, for before and after.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { args, option, printTable } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');

// ---- the file ---------------------------------------------------------------------------------

// LZW codes of `indices` (minimum code size 8), packed into data sub-blocks; a clear when the
// table is full.
function lzwSubBlocks(indices) {
  const clear = 256;
  const end = 257;
  const next = new Int32Array(4096 * 256).fill(-1);
  const out = [];
  let bits = 0;
  let acc = 0;
  let size = 9;
  let free = 258;
  const bytes = new Uint8Array(indices.length * 2 + 64);
  let n = 0;
  const put = (code) => {
    acc |= code << bits;
    bits += size;
    while (bits >= 8) {
      bytes[n++] = acc & 255;
      acc >>>= 8;
      bits -= 8;
    }
  };
  put(clear);
  let prefix = indices[0];
  for (let i = 1; i < indices.length; i++) {
    const c = indices[i];
    const k = prefix * 256 + c;
    if (next[k] >= 0) {
      prefix = next[k];
      continue;
    }
    put(prefix);
    if (free < 4096) {
      next[k] = free++;
      if (free > 1 << size && size < 12) size++;
    } else {
      put(clear);
      next.fill(-1);
      free = 258;
      size = 9;
    }
    prefix = c;
  }
  put(prefix);
  put(end);
  if (bits > 0) bytes[n++] = acc & 255;
  for (let at = 0; at < n; at += 255) {
    const len = Math.min(255, n - at);
    out.push(Buffer.from([len]), Buffer.from(bytes.subarray(at, at + len)));
  }
  out.push(Buffer.from([0]));
  return Buffer.concat(out);
}

function writeAnimation(file, frames) {
  const width = 800;
  const height = 600;
  const fd = fs.openSync(file, 'w');
  const u16 = (v) => [v & 255, v >> 8];
  fs.writeSync(fd, Buffer.from([...Buffer.from('GIF89a'), ...u16(width), ...u16(height), 0x70, 0, 0]));
  fs.writeSync(fd, Buffer.from([0x21, 0xff, 11, ...Buffer.from('NETSCAPE2.0'), 3, 1, 0, 0, 0]));
  const indices = new Uint8Array(width * height);
  let seed = 12345;
  for (let f = 0; f < frames; f++) {
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        const v = Math.sin((x + f * 3) / 37) + Math.sin((y - f * 2) / 23) + Math.sin((x + y) / 51);
        indices[y * width + x] = (Math.floor((v + 3) * 42) + ((seed >>> 28) & 3)) & 255;
      }
    }
    const table = Buffer.alloc(768);
    for (let i = 0; i < 256; i++) table.set([(i + f) & 255, (i * 3) & 255, 255 - i], i * 3);
    fs.writeSync(fd, Buffer.from([0x21, 0xf9, 4, 0x04, 4, 0, 0, 0]));
    fs.writeSync(fd, Buffer.from([0x2c, 0, 0, 0, 0, ...u16(width), ...u16(height), 0x87]));
    fs.writeSync(fd, table);
    fs.writeSync(fd, Buffer.from([8]));
    fs.writeSync(fd, lzwSubBlocks(indices));
  }
  fs.writeSync(fd, Buffer.from([0x3b]));
  fs.closeSync(fd);
}

// ---- the measurements -------------------------------------------------------------------------

// Run in the child: decode `file` once with `call`, then report the peak and what the Gif holds.
const child = `
const fs = require('node:fs');
const [dir, call, file] = process.argv.slice(1);
const pkg = require(dir);
const peak = () => Number(/VmHWM:\\s*(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
(async () => {
  const before = peak();
  const gif = call === 'decodeAsync(path)' ? await pkg.decodeAsync(file) : pkg.Decoder.decodePath(file);
  const frames = gif.frames.length;
  console.log(JSON.stringify({ before, peak: peak(), frames }));
})();
`;

function measure(dir, call, file) {
  const r = spawnSync(process.execPath, ['-e', child, dir, call, file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${call} in ${dir}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

const frames = Number(option('--frames', '600'));
const dirs = [root];
for (let i = 0; i < args.length; i++) if (args[i] === '--addon') dirs.push(path.resolve(args[i + 1]));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-path-memory-'));
const file = option('--keep', path.join(tmp, 'anim-600x800x600.gif'));
try {
  if (!fs.existsSync(file)) writeAnimation(file, frames);
  const size = fs.statSync(file).size;
  const { Decoder } = await import(root + '/index.js').then((m) => m.default ?? m);
  const gif = Decoder.decodePath(file);
  let codes = 0;
  let largest = 0;
  const buf = fs.readFileSync(file);
  for (let p = buf.indexOf(0x2c, 0); p >= 0 && p < buf.length;) {
    // The codes of each image: its data sub-blocks' payloads, after its descriptor, table and
    // minimum code size.
    if (buf[p] === 0x3b) break;
    if (buf[p] === 0x21) {
      let q = buf[p + 1] === 0xf9 ? p + 8 : p + 2;
      if (buf[p + 1] !== 0xf9) {
        while (buf[q] !== 0) q += buf[q] + 1;
        q += 1;
      }
      p = q;
      continue;
    }
    let q = p + 10 + ((buf[p + 9] & 0x80) ? 3 * (2 << (buf[p + 9] & 7)) : 0) + 1;
    let payload = 0;
    while (buf[q] !== 0) {
      payload += buf[q];
      q += buf[q] + 1;
    }
    codes += payload;
    largest = Math.max(largest, payload);
    p = q + 1;
  }
  const mb = (n) => (n / 1e6).toFixed(1);
  console.log(`file: ${mb(size)} MB, ${gif.frames.length} frames; images' codes ${mb(codes)} MB, the largest ${mb(largest)} MB`);
  const rows = [];
  for (const dir of dirs) {
    for (const call of ['decodePath', 'decodeAsync(path)']) {
      const r = measure(dir, call, file);
      rows.push([path.relative(process.cwd(), dir) || '.', call, mb(r.before), mb(r.peak), mb(r.peak - r.before)]);
    }
  }
  printTable(['package', 'call', 'RSS before (MB)', 'peak RSS (MB)', 'growth (MB)'], rows);
} finally {
  if (!args.includes('--keep')) fs.rmSync(tmp, { recursive: true, force: true });
}
