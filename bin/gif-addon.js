#!/usr/bin/env node
// gif-addon: summarise a GIF, or write its frames as PNG files.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');

const USAGE = `Usage:
  gif-addon info FILE.gif [--json [--full]]   summary of the file (--json: the decoded structure)
  gif-addon frames FILE.gif OUTDIR [--raw]    every frame as OUTDIR/frame-NNN.png, composited on
                                              the logical screen (--raw: each frame's own pixels)
  gif-addon strip FILE.gif OUT.png [--scale N]
                                              the composited frames side by side in one PNG
Options:
  --quiet      no progress line on stderr
  -h, --help   this text
  --version    the package version
Exit status: 0 on success, 1 when the file cannot be decoded or written, 2 on a usage error.`;

const DISPOSALS = ['none', 'leave', 'background', 'previous'];
// Files with at least this many frames get a progress line while their frames are written.
const PROGRESS_MIN_FRAMES = 20;

class UsageError extends Error {}

function parseArgs(argv) {
  const flags = new Set();
  const values = {};
  const positional = [];
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--scale') {
      if (i + 1 >= argv.length) throw new UsageError('--scale needs a value');
      values.scale = argv[++i];
    } else if (arg.startsWith('--scale=')) {
      values.scale = arg.slice('--scale='.length);
    } else if (arg === '-h' || arg.startsWith('--')) {
      flags.add(arg === '-h' ? '--help' : arg);
    } else {
      positional.push(arg);
    }
  }
  return { flags, values, positional };
}

function expectFlags(flags, allowed) {
  for (const flag of flags) {
    if (!allowed.includes(flag)) throw new UsageError(`unknown option ${flag}`);
  }
}

function decode(file) {
  const { Decoder } = require('..');
  return Decoder.decodePath(file);
}

function hashIndices(indices) {
  return crypto.createHash('sha256').update(Uint8Array.from(indices)).digest('hex');
}

// The frame's colour table is the global one unless the frame carries its own (a local table
// equal to the global one reads as global: they draw the same).
function tableOf(frame, globalTable) {
  const t = frame.colorTable;
  if (t.length === 0) return { kind: 'none', size: 0 };
  const same =
    t.length === globalTable.length &&
    t.every((c, i) => c.red === globalTable[i].red && c.green === globalTable[i].green && c.blue === globalTable[i].blue);
  return { kind: same ? 'global' : 'local', size: t.length };
}

function delayText(delayTime) {
  const ms = delayTime * 10;
  return delayTime <= 1 ? `${ms} ms (plays at 100 ms)` : `${ms} ms`;
}

function info(file, flags, out) {
  expectFlags(flags, ['--json', '--full']);
  const gif = decode(file);
  const lsd = gif.lsd;
  const globalTable = gif.globalTable;
  const frames = gif.frames;

  if (flags.has('--json')) {
    const full = flags.has('--full');
    const json = {
      version: gif.version,
      lsd,
      globalTable,
      frames: frames.map((f) => {
        const indices = f.indexStream;
        return {
          gcd: f.gcd,
          im: f.im,
          colorTable: f.colorTable,
          indexStream: full ? indices : { length: indices.length, sha256: hashIndices(indices) },
        };
      }),
    };
    out(JSON.stringify(json, null, 2));
    return;
  }

  const lines = [];
  lines.push(`${path.basename(file)}: GIF${gif.version}`);
  lines.push(
    `logical screen ${lsd.width}×${lsd.height}, background index ${lsd.backgroundColorIndex}` +
      (lsd.pixelAspectRatio ? `, aspect ratio byte ${lsd.pixelAspectRatio}` : ''),
  );
  lines.push(lsd.globalColorFlag ? `global colour table: ${globalTable.length} colours` : 'no global colour table');
  lines.push(`${frames.length} frame${frames.length === 1 ? '' : 's'}:`);

  const rows = [['#', 'position', 'size', 'interlaced', 'table', 'disposal', 'delay', 'transparency']];
  let duration = 0;
  let playback = 0;
  let pixels = 0;
  const { playbackDelay } = require('../lib/compose.js');
  frames.forEach((f, i) => {
    const { im, gcd } = f;
    const table = tableOf(f, globalTable);
    duration += gcd.delayTime * 10;
    playback += playbackDelay(gcd.delayTime);
    pixels += im.width * im.height;
    rows.push([
      String(i),
      `${im.left},${im.top}`,
      `${im.width}×${im.height}`,
      im.interlaceFlag ? 'yes' : 'no',
      table.kind === 'none' ? 'none' : `${table.kind} ${table.size}`,
      `${gcd.disposalMethod} ${DISPOSALS[gcd.disposalMethod] ?? 'leave'}`,
      delayText(gcd.delayTime),
      gcd.transparentColorFlag ? `index ${gcd.transparentColorIndex}` : 'none',
    ]);
  });
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => [...r[c]].length)));
  for (const row of rows) {
    lines.push(`  ${row.map((cell, c) => cell.padEnd(widths[c])).join('  ').trimEnd()}`);
  }
  lines.push(
    `total: ${frames.length} frame${frames.length === 1 ? '' : 's'}, ${pixels} pixels, duration ${duration} ms` +
      (playback !== duration ? ` (plays in ${playback} ms in browsers)` : ''),
  );
  out(lines.join('\n'));
}

function encodePng(rgba, width, height) {
  const png = new PNG({ width, height, colorType: 6, inputHasAlpha: true });
  png.data = rgba;
  return PNG.sync.write(png);
}

function progress(total, quiet) {
  if (quiet || total < PROGRESS_MIN_FRAMES) return { step() {}, done() {} };
  const tty = process.stderr.isTTY;
  let last = -1;
  return {
    step(n) {
      const percent = Math.floor((n * 100) / total);
      if (tty) process.stderr.write(`\rwriting frames: ${n}/${total}`);
      else if (Math.floor(percent / 25) !== last) {
        last = Math.floor(percent / 25);
        process.stderr.write(`writing frames: ${n}/${total}\n`);
      }
    },
    done() {
      if (tty) process.stderr.write('\n');
      else process.stderr.write(`writing frames: ${total}/${total}\n`);
    },
  };
}

function frames(file, outDir, flags, out) {
  expectFlags(flags, ['--raw', '--quiet']);
  const gif = decode(file);
  const list = gif.frames;
  fs.mkdirSync(outDir, { recursive: true });
  const digits = Math.max(3, String(list.length - 1).length);
  const name = (i) => path.join(outDir, `frame-${String(i).padStart(digits, '0')}.png`);
  const bar = progress(list.length, flags.has('--quiet'));
  let written = 0;
  if (flags.has('--raw')) {
    list.forEach((f, i) => {
      const { width, height } = f.im;
      if (width === 0 || height === 0) return; // a PNG cannot be empty
      fs.writeFileSync(name(i), encodePng(f.decode(), width, height));
      written += 1;
      bar.step(i + 1);
    });
  } else {
    const { composeEach } = require('../lib/compose.js');
    const { width, height } = gif.lsd;
    if (width === 0 || height === 0) throw Object.assign(new Error('the logical screen is empty'), { code: 'EmptyScreen' });
    for (const screen of composeEach(gif)) {
      fs.writeFileSync(name(screen.index), encodePng(screen.data, width, height));
      written += 1;
      bar.step(screen.index + 1);
    }
  }
  bar.done();
  out(`wrote ${written} ${flags.has('--raw') ? 'raw' : 'composited'} frame${written === 1 ? '' : 's'} to ${outDir}`);
}

function strip(file, outFile, flags, values, out) {
  expectFlags(flags, ['--quiet']);
  const scale = values.scale === undefined ? 1 : Number(values.scale);
  if (!Number.isInteger(scale) || scale < 1 || scale > 16) throw new UsageError('--scale takes an integer from 1 to 16');
  const { compose } = require('../lib/compose.js');
  const gif = decode(file);
  const screens = compose(gif);
  const { width, height } = gif.lsd;
  if (screens.length === 0 || width === 0 || height === 0) {
    throw Object.assign(new Error('no frame to draw'), { code: 'EmptyScreen' });
  }
  const gap = 4;
  const w = width * scale;
  const h = height * scale;
  const stripWidth = screens.length * w + (screens.length - 1) * gap;
  const data = Buffer.alloc(stripWidth * h * 4);
  const dst = new Uint32Array(data.buffer, data.byteOffset, stripWidth * h);
  screens.forEach((screen, i) => {
    const src = new Uint32Array(screen.data.buffer, screen.data.byteOffset, width * height);
    const x0 = i * (w + gap);
    for (let y = 0; y < h; y += 1) {
      const row = Math.floor(y / scale) * width;
      for (let x = 0; x < w; x += 1) dst[y * stripWidth + x0 + x] = src[row + Math.floor(x / scale)];
    }
  });
  fs.mkdirSync(path.dirname(path.resolve(outFile)), { recursive: true });
  fs.writeFileSync(outFile, encodePng(data, stripWidth, h));
  out(`wrote ${screens.length} composited frames side by side to ${outFile} (${stripWidth}×${h})`);
}

function main(argv) {
  const out = (text) => process.stdout.write(`${text}\n`);
  const { flags, values, positional } = parseArgs(argv);
  if (flags.has('--help')) return out(USAGE);
  if (flags.has('--version')) return out(require('../package.json').version);
  const [command, ...rest] = positional;
  const need = (n, what) => {
    if (rest.length !== n) throw new UsageError(`${command} needs ${what}`);
  };
  switch (command) {
    case 'info':
      need(1, 'FILE.gif');
      return info(rest[0], flags, out);
    case 'frames':
      need(2, 'FILE.gif and OUTDIR');
      return frames(rest[0], rest[1], flags, out);
    case 'strip':
      need(2, 'FILE.gif and OUT.png');
      return strip(rest[0], rest[1], flags, values, out);
    case undefined:
      throw new UsageError('no command given');
    default:
      throw new UsageError(`unknown command ${command}`);
  }
}

try {
  main(process.argv.slice(2));
} catch (err) {
  if (err instanceof UsageError) {
    process.stderr.write(`gif-addon: ${err.message}\n\n${USAGE}\n`);
    process.exitCode = 2;
  } else {
    process.stderr.write(`gif-addon: ${err.code ?? err.name}: ${err.message}\n`);
    process.exitCode = 1;
  }
}
