#!/usr/bin/env node
// gif-addon: summarise a GIF, or write its frames as PNG files.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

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
  --           the end of the options: the words after it are commands and file names
Exit status: 0 on success, 1 when the file cannot be decoded or written, 2 on a usage error.`;

const DISPOSALS = ['none', 'leave', 'background', 'previous'];
// Files with at least this many frames get a progress line while their frames are written.
const PROGRESS_MIN_FRAMES = 20;

class UsageError extends Error {}

const OPTIONS = {
  json: { type: 'boolean' },
  full: { type: 'boolean' },
  raw: { type: 'boolean' },
  quiet: { type: 'boolean' },
  scale: { type: 'string' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
};
// The options each command takes, besides --help and --version.
const COMMAND_OPTIONS = {
  info: ['json', 'full'],
  frames: ['raw', 'quiet'],
  strip: ['quiet', 'scale'],
};

// Options anywhere before `--`, positionals anywhere. Nothing is refused here: what a command
// does not take is refused by checkOptions, so that --help and --version work with any command.
function parseCommandLine(argv) {
  const { tokens } = parseArgs({ args: argv, options: OPTIONS, strict: false, allowPositionals: true, tokens: true });
  const options = tokens.filter((t) => t.kind === 'option');
  const positional = tokens.filter((t) => t.kind === 'positional').map((t) => t.value);
  return { options, positional };
}

// The options of a command as { name: value }, or a usage error for the first one it does not take.
function checkOptions(command, options) {
  const values = {};
  for (const { name, rawName, value, inlineValue } of options) {
    if (!Object.hasOwn(OPTIONS, name)) throw new UsageError(`unknown option ${rawName}`);
    if (!COMMAND_OPTIONS[command].includes(name)) throw new UsageError(`${command} does not take ${rawName}`);
    if (OPTIONS[name].type === 'boolean') {
      if (value !== undefined) throw new UsageError(`${rawName} takes no value`);
      values[name] = true;
    } else {
      // `--scale --quiet`: the next word is an option, not the value.
      if (value === undefined || (!inlineValue && value.startsWith('--'))) throw new UsageError(`${rawName} needs a value`);
      values[name] = value;
    }
  }
  return values;
}

function decode(file) {
  const { Decoder } = require('..');
  return Decoder.decodePath(file);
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

// How many times an animation plays, as its loop block says.
function loopText(loopCount) {
  if (loopCount === null) return 'loop: none (browsers play it once)';
  if (loopCount === 0) return 'loop: for ever';
  return `loop: ${loopCount} more time${loopCount === 1 ? '' : 's'} after the first play`;
}

function delayText(delayTime) {
  const { playbackDelay } = require('../lib/compose.js');
  const ms = delayTime * 10;
  const played = playbackDelay(delayTime);
  return played === ms ? `${ms} ms` : `${ms} ms (plays at ${played} ms)`;
}

// The widest cell of each column, in code points.
function columnWidths(rows) {
  const widths = rows[0].map(() => 0);
  for (const row of rows) {
    row.forEach((cell, c) => {
      const width = [...cell].length;
      if (width > widths[c]) widths[c] = width;
    });
  }
  return widths;
}

function info(file, options, out) {
  const gif = decode(file);
  const lsd = gif.lsd;
  const globalTable = gif.globalTable;
  const frames = gif.frames;

  if (options.json) {
    const { indexSummary } = require('../lib/native.js');
    const json = {
      version: gif.version,
      lsd,
      globalTable,
      loopCount: gif.loopCount,
      frames: frames.map((f) => ({
        gcd: f.gcd,
        im: f.im,
        colorTable: f.colorTable,
        indexStream: options.full ? f.indexStream : indexSummary(f),
      })),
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
  const widths = columnWidths(rows);
  for (const row of rows) {
    lines.push(`  ${row.map((cell, c) => cell.padEnd(widths[c])).join('  ').trimEnd()}`);
  }
  lines.push(
    `total: ${frames.length} frame${frames.length === 1 ? '' : 's'}, ${pixels} pixels, duration ${duration} ms` +
      (playback !== duration ? ` (plays in ${playback} ms in browsers)` : ''),
  );
  lines.push(loopText(gif.loopCount));
  out(lines.join('\n'));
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

// Encodes the pictures `jobs` yields ({ index, data, width, height }) with `encoder` and writes
// each to name(index), in the order of the jobs, as soon as it and those before it are done.
// A failure to make a picture stops the jobs: the pictures already made are written first.
async function writePngs(jobs, encoder, name, bar) {
  const inFlight = [];
  let exhausted = false;
  let failure = null;
  let written = 0;
  for (;;) {
    while (!exhausted && failure === null && inFlight.length < encoder.capacity) {
      let next;
      try {
        next = jobs.next();
      } catch (err) {
        failure = err;
        break;
      }
      if (next.done) {
        exhausted = true;
        break;
      }
      const { index, data, width, height } = next.value;
      const png = encoder.encode(data, width, height);
      png.catch(() => {}); // awaited below; a failed write must not leave it unhandled
      inFlight.push({ index, png });
    }
    if (inFlight.length === 0) break;
    const { index, png } = inFlight.shift();
    fs.writeFileSync(name(index), await png);
    written += 1;
    bar.step(index + 1);
  }
  if (failure !== null) throw failure;
  return written;
}

function* rawFrames(list) {
  for (const [index, f] of list.entries()) {
    const { width, height } = f.im;
    if (width === 0 || height === 0) continue; // a PNG cannot be empty
    yield { index, data: f.decode(), width, height };
  }
}

async function frames(file, outDir, options, out) {
  const gif = decode(file);
  const list = gif.frames;
  fs.mkdirSync(outDir, { recursive: true });
  const digits = Math.max(3, String(list.length - 1).length);
  const name = (i) => path.join(outDir, `frame-${String(i).padStart(digits, '0')}.png`);
  let jobs;
  let pixels = 0;
  if (options.raw) {
    jobs = rawFrames(list);
    for (const f of list) pixels += f.im.width * f.im.height;
  } else {
    const { composeEach } = require('../lib/compose.js');
    const { width, height } = gif.lsd;
    if (width === 0 || height === 0) throw Object.assign(new Error('the logical screen is empty'), { code: 'EmptyScreen' });
    jobs = composeEach(gif);
    pixels = list.length * width * height;
  }
  const bar = progress(list.length, options.quiet);
  const { openEncoder } = require('../lib/png-pool.js');
  const encoder = openEncoder(pixels);
  let written;
  try {
    written = await writePngs(jobs, encoder, name, bar);
  } finally {
    await encoder.close();
  }
  bar.done();
  out(`wrote ${written} ${options.raw ? 'raw' : 'composited'} frame${written === 1 ? '' : 's'} to ${outDir}`);
}

function strip(file, outFile, options, out) {
  const scale = options.scale === undefined ? 1 : Number(options.scale);
  if (!Number.isInteger(scale) || scale < 1 || scale > 16) throw new UsageError('--scale takes an integer from 1 to 16');
  const { compose } = require('../lib/compose.js');
  const { encodePng } = require('../lib/png.js');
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

const COMMANDS = {
  info: { operands: ['FILE.gif'], run: ([file], options, out) => info(file, options, out) },
  frames: { operands: ['FILE.gif', 'OUTDIR'], run: ([file, dir], options, out) => frames(file, dir, options, out) },
  strip: { operands: ['FILE.gif', 'OUT.png'], run: ([file, png], options, out) => strip(file, png, options, out) },
};

async function main(argv) {
  const out = (text) => process.stdout.write(`${text}\n`);
  const { options, positional } = parseCommandLine(argv);
  if (options.some((o) => o.name === 'help')) return out(USAGE);
  if (options.some((o) => o.name === 'version')) return out(require('../package.json').version);
  const [command, ...operands] = positional;
  if (command === undefined) throw new UsageError('no command given');
  if (!Object.hasOwn(COMMANDS, command)) throw new UsageError(`unknown command ${command}`);
  const values = checkOptions(command, options);
  const { operands: want, run } = COMMANDS[command];
  if (operands.length !== want.length) throw new UsageError(`${command} needs ${want.join(' and ')}`);
  return run(operands, values, out);
}

main(process.argv.slice(2)).catch((err) => {
  if (err instanceof UsageError) {
    process.stderr.write(`gif-addon: ${err.message}\n\n${USAGE}\n`);
    process.exitCode = 2;
  } else {
    process.stderr.write(`gif-addon: ${err.code ?? err.name}: ${err.message}\n`);
    process.exitCode = 1;
  }
});
