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
  --lenient    decode a damaged file as far as it goes (a cut file, one without its trailer):
               info says where it stopped
  --max-pixels N
               the most pixels a command holds at once (default 268402689, or Infinity):
               frames counts the screens it holds, --raw each frame, strip the whole sheet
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
  'max-pixels': { type: 'string' },
  lenient: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean' },
};
// The options each command takes, besides --help and --version.
const COMMAND_OPTIONS = {
  info: ['json', 'full', 'max-pixels', 'lenient'],
  frames: ['raw', 'quiet', 'max-pixels', 'lenient'],
  strip: ['quiet', 'scale', 'max-pixels', 'lenient'],
};

// The default of --max-pixels: the asynchronous calls' default, 16383 × 16383.
const DEFAULT_MAX_PIXELS = 16383 * 16383;
// PNG's largest width and height.
const PNG_MAX_SIDE = 2 ** 31 - 1;

// --max-pixels: a positive number (its integer part), or Infinity for none.
function maxPixels(options) {
  const text = options['max-pixels'];
  if (text === undefined) return DEFAULT_MAX_PIXELS;
  const n = text === 'Infinity' ? Infinity : /^\d+(\.\d*)?$/.test(text) ? Math.floor(Number(text)) : NaN;
  if (!(n >= 1)) throw new UsageError('--max-pixels takes a positive number or Infinity');
  return n;
}

// A refusal of a limit, made as the addon makes its own.
function overLimit(message) {
  const { gifError } = require('../lib/errors.js');
  return gifError('GenericFailure', 'limit', message);
}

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

// --lenient decodes tolerantly; the commands check their pixels themselves, so the decode has no
// pixel limit either way.
function decode(file, options) {
  const { Decoder } = require('..');
  if (!options.lenient) return Decoder.decodePath(file);
  return Decoder.decodePath(file, { strict: false, maxPixels: Infinity });
}

// Where a lenient decode stopped, for info.
function stopText(stop) {
  return stop === null ? '' : `stopped early at byte ${stop.offset} (${stop.kind}): ${stop.reason}\n`;
}

// How many times an animation plays, as its loop block says.
function loopText(loopCount) {
  if (loopCount === null) return 'loop: none (browsers play it once)';
  if (loopCount === 0) return 'loop: for ever';
  return `loop: ${loopCount} more time${loopCount === 1 ? '' : 's'} after the first play`;
}

// The delay browsers play, from lib/compose.js: loaded when first asked for, as the addon is.
let compose = null;
const playbackDelay = (delayTime) => (compose ??= require('../lib/compose.js')).playbackDelay(delayTime);

function delayText(delayTime) {
  const ms = delayTime * 10;
  const played = playbackDelay(delayTime);
  return played === ms ? `${ms} ms` : `${ms} ms (plays at ${played} ms)`;
}

// The addon's package-internal functions (src/binding/summary.cpp), loaded when first used.
const addon = () => require('../lib/native.js');

// A frame's words in gifSummary(gif).fields, SUMMARY_FIELDS a frame, at these offsets.
const SUMMARY_FIELDS = 10;
const LEFT = 0;
const TOP = 1;
const WIDTH = 2;
const HEIGHT = 3;
const FLAGS = 4;
const DISPOSAL = 5;
const DELAY = 6;
const TRANSPARENT_INDEX = 7;
const TABLE_KIND = 8;
const TABLE_SIZE = 9;
const INTERLACE_BIT = 1;
const SORT_BIT = 2;
const USER_INPUT_BIT = 4;
const TRANSPARENT_BIT = 8;
const HAS_IMAGE_BIT = 16; // an image descriptor filled the frame: it makes a composited screen
// A frame's table: none (empty), the global one (or the same colours), or its own.
const TABLE_KINDS = ['none', 'global', 'local'];

// Text for stdout, handed to it in pieces of about OUTPUT_PIECE characters. write() returns a
// promise to wait for when stdout asks the writer to hold back, end() one for the last piece
// to be written; a failed write (a closed pipe, say) rejects it or fails the next write, so the
// command ends with that error.
const OUTPUT_PIECE = 1 << 20;
function openOutput(stream) {
  const parts = [];
  let size = 0;
  let failure = null;
  let waiting = null;
  stream.on('error', (err) => {
    failure ??= err;
    if (waiting) waiting(err);
  });
  const take = () => {
    if (failure) throw failure;
    const text = parts.join('');
    parts.length = 0;
    size = 0;
    return text;
  };
  return {
    write(text) {
      parts.push(text);
      size += text.length;
      if (size < OUTPUT_PIECE || stream.write(take())) return undefined;
      return new Promise((resolve, reject) => {
        waiting = reject;
        stream.once('drain', () => {
          waiting = null;
          resolve();
        });
      });
    },
    end() {
      const text = take();
      return new Promise((resolve, reject) => stream.write(text, (err) => (err ? reject(err) : resolve())));
    },
  };
}

// The JSON text of `value` as JSON.stringify(value, null, 2) writes it `depth` levels down.
const nestedJson = (value, depth) => JSON.stringify(value, null, 2).replaceAll('\n', `\n${'  '.repeat(depth)}`);
// The same without its last line, the closing brace, to add more members.
const openJson = (value, depth) => {
  const text = nestedJson(value, depth);
  return text.slice(0, text.lastIndexOf('\n'));
};

// One frame of `info --json` from the summary, as nestedJson(frame, 2) would write it, up to
// the "indexStream" member's value. Written out by hand: a million frames are a million calls.
function frameJsonHead(gif, summary, i) {
  const f = summary.fields.subarray(i * SUMMARY_FIELDS, (i + 1) * SUMMARY_FIELDS);
  const flags = f[FLAGS];
  const kind = TABLE_KINDS[f[TABLE_KIND]];
  const table = kind === 'global' ? '"global"' : kind === 'local' ? nestedJson(addon().frameColorTable(gif, i), 3) : '[]';
  return `{
      "gcd": {
        "disposalMethod": ${f[DISPOSAL]},
        "userInputFlag": ${(flags & USER_INPUT_BIT) !== 0},
        "transparentColorFlag": ${(flags & TRANSPARENT_BIT) !== 0},
        "delayTime": ${f[DELAY]},
        "transparentColorIndex": ${f[TRANSPARENT_INDEX]}
      },
      "im": {
        "left": ${f[LEFT]},
        "top": ${f[TOP]},
        "width": ${f[WIDTH]},
        "height": ${f[HEIGHT]},
        "interlaceFlag": ${(flags & INTERLACE_BIT) !== 0},
        "sortFlag": ${(flags & SORT_BIT) !== 0}
      },
      "colorTable": ${table},
      "indexStream": `;
}

// The members of one frame of `info --json` after its "indexStream", and its closing brace.
const frameJsonTail = (summary, i) => `,\n      "hasImage": ${hasImage(summary, i)}\n    }`;

// `info --json`: the document JSON.stringify(…, null, 2) would print, written a frame at a time.
// A frame whose table is the global one says "global" instead of repeating it. Index streams go
// by length and SHA-256, or with --full every index, an image row a line, each stream written
// in pieces as it is decoded. Each frame says whether it has an image ("hasImage"), and
// "totals" after the frames are those of the table's last line. Everything that could fail is
// done before the first byte goes out: after that only a write can.
async function infoJson(gif, summary, options, output) {
  const count = summary.indexLengths.length;
  const digests = options.full ? null : addon().indexDigests(gif);
  const head = openJson({
    version: gif.version, lsd: gif.lsd, globalTable: gif.globalTable, loopCount: gif.loopCount, stop: gif.stop,
  }, 0);
  await output.write(`${head},\n  "frames": [`);
  const piece = options.full ? Buffer.allocUnsafe(OUTPUT_PIECE) : null;
  for (let i = 0; i < count; i += 1) {
    await output.write(`${i === 0 ? '' : ','}\n    ${frameJsonHead(gif, summary, i)}`);
    const length = summary.indexLengths[i];
    if (!options.full) {
      const sha256 = digests.toString('hex', i * 32, (i + 1) * 32);
      await output.write(`{\n        "length": ${length},\n        "sha256": "${sha256}"\n      }${frameJsonTail(summary, i)}`);
      continue;
    }
    if (length === 0) {
      await output.write(`[]${frameJsonTail(summary, i)}`);
      continue;
    }
    await output.write('[\n        ');
    const reader = addon().indexText(gif, i);
    for (let n; (n = addon().readIndexText(reader, piece)) > 0; ) await output.write(piece.toString('latin1', 0, n));
    await output.write(`\n      ]${frameJsonTail(summary, i)}`);
  }
  const totals = nestedJson(infoTotals(summary), 1);
  await output.write(`${count === 0 ? ']' : '\n  ]'},\n  "totals": ${totals}\n}\n`);
}

// Whether frame i has an image: a record of a control block that no image followed has none,
// and compose draws no screen for it.
const hasImage = (summary, i) => (summary.fields[i * SUMMARY_FIELDS + FLAGS] & HAS_IMAGE_BIT) !== 0;

// What `info` totals, counted as compose draws the file: the frames with an image, their pixels,
// the duration of their delays in ms as stored and as browsers play them, and the records
// without an image, which draw nothing.
function infoTotals(summary) {
  const count = summary.indexLengths.length;
  const totals = { frames: 0, pixels: 0, duration: 0, playback: 0, noImage: 0 };
  const { fields } = summary;
  for (let at = 0; at < count * SUMMARY_FIELDS; at += SUMMARY_FIELDS) {
    if ((fields[at + FLAGS] & HAS_IMAGE_BIT) === 0) {
      totals.noImage += 1;
      continue;
    }
    totals.frames += 1;
    totals.pixels += fields[at + WIDTH] * fields[at + HEIGHT];
    totals.duration += fields[at + DELAY] * 10;
    totals.playback += playbackDelay(fields[at + DELAY]);
  }
  return totals;
}

// The cells of frame i's row in the table of `info`. A record without an image says so where
// the image's cells would be, and keeps its control block's.
function rowCells(summary, i) {
  const f = summary.fields.subarray(i * SUMMARY_FIELDS, (i + 1) * SUMMARY_FIELDS);
  const kind = TABLE_KINDS[f[TABLE_KIND]];
  const image = (f[FLAGS] & HAS_IMAGE_BIT) !== 0;
  return [
    String(i),
    image ? `${f[LEFT]},${f[TOP]}` : 'no image',
    image ? `${f[WIDTH]}×${f[HEIGHT]}` : '-',
    image ? (f[FLAGS] & INTERLACE_BIT ? 'yes' : 'no') : '-',
    image ? (kind === 'none' ? 'none' : `${kind} ${f[TABLE_SIZE]}`) : '-',
    `${f[DISPOSAL]} ${DISPOSALS[f[DISPOSAL]] ?? 'leave'}`,
    delayText(f[DELAY]),
    f[FLAGS] & TRANSPARENT_BIT ? `index ${f[TRANSPARENT_INDEX]}` : 'none',
  ];
}

// `info`: the file, then a row a record of gif.frames under its index, its columns as wide as
// their widest cell, then the totals of the frames compose draws (infoTotals). The cells hold
// characters of the Basic Multilingual Plane only (×), so their length counts their code
// points. The rows are made twice, to measure and to write, so that no more than a piece of
// the output is held at once.
async function infoText(file, gif, summary, output) {
  const lsd = gif.lsd;
  const count = summary.indexLengths.length;
  const header = ['#', 'position', 'size', 'interlaced', 'table', 'disposal', 'delay', 'transparency'];
  const widths = header.map((cell) => cell.length);
  for (let i = 0; i < count; i += 1) {
    const cells = rowCells(summary, i);
    for (let c = 0; c < cells.length; c += 1) if (cells[c].length > widths[c]) widths[c] = cells[c].length;
  }
  const { frames: drawn, pixels, duration, playback, noImage } = infoTotals(summary);
  const line = (row) => {
    let text = ' ';
    for (let c = 0; c < row.length - 1; c += 1) text += ` ${row[c].padEnd(widths[c])} `;
    return `${`${text} ${row[row.length - 1]}`.trimEnd()}\n`;
  };
  const frames = `${drawn} frame${drawn === 1 ? '' : 's'}`;
  const without = noImage === 0 ? '' : `, ${noImage} record${noImage === 1 ? '' : 's'} without an image`;
  await output.write(
    `${path.basename(file)}: GIF${gif.version}\n` +
      `logical screen ${lsd.width}×${lsd.height}, background index ${lsd.backgroundColorIndex}` +
      `${lsd.pixelAspectRatio ? `, aspect ratio byte ${lsd.pixelAspectRatio}` : ''}\n` +
      `${lsd.globalColorFlag ? `global colour table: ${gif.globalTable.length} colours` : 'no global colour table'}\n` +
      `${frames}${without}:\n${line(header)}`,
  );
  for (let i = 0; i < count; i += 1) await output.write(line(rowCells(summary, i)));
  await output.write(
    `total: ${frames}, ${pixels} pixels, duration ${duration} ms` +
      `${playback !== duration ? ` (plays in ${playback} ms in browsers)` : ''}\n${loopText(gif.loopCount)}\n` +
      stopText(gif.stop),
  );
}

// info makes no pixels: it takes --max-pixels as the other commands do, and checks nothing.
async function info(file, options) {
  maxPixels(options);
  const gif = decode(file, options);
  const summary = addon().gifSummary(gif);
  const output = openOutput(process.stdout);
  if (options.json) await infoJson(gif, summary, options, output);
  else await infoText(file, gif, summary, output);
  await output.end();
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
// At most `capacity` pictures are queued at once.
async function writePngs(jobs, encoder, name, bar, capacity = encoder.capacity) {
  const inFlight = [];
  let exhausted = false;
  let failure = null;
  let written = 0;
  for (;;) {
    while (!exhausted && failure === null && inFlight.length < capacity) {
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

// Each frame's own pixels, checked against the limit when it is reached: the frames before one
// over it are written.
function* rawFrames(list, limit) {
  for (const [index, f] of list.entries()) {
    const { width, height } = f.im;
    if (width === 0 || height === 0) continue; // a PNG cannot be empty
    if (width * height > limit) {
      throw overLimit(`Image ${index} of ${width} × ${height} pixels exceeds the limit of ${limit}`);
    }
    yield { index, data: f.decode(), width, height };
  }
}

// Composited, the frames hold composeEach's screen and the copy it yields, and the copies queued
// for the encoder: the queue is as long as the limit allows, at least one picture.
const COMPOSE_SCREENS = 2;
function composedQueue(width, height, capacity, limit) {
  const screen = width * height;
  const fits = Math.floor(limit / screen) - COMPOSE_SCREENS;
  if (fits < 1) {
    const held = COMPOSE_SCREENS + 1;
    throw overLimit(
      `Composited frames hold ${held} screens of ${width} × ${height} at once, ${held * screen} pixels, ` +
        `more than the limit of ${limit}`,
    );
  }
  return Math.min(capacity, fits);
}

async function frames(file, outDir, options, out) {
  const limit = maxPixels(options);
  const gif = decode(file, options);
  const list = gif.frames;
  fs.mkdirSync(outDir, { recursive: true });
  const digits = Math.max(3, String(list.length - 1).length);
  const name = (i) => path.join(outDir, `frame-${String(i).padStart(digits, '0')}.png`);
  let jobs;
  let pixels = 0;
  let queue = (encoder) => encoder.capacity;
  if (options.raw) {
    jobs = rawFrames(list, limit);
    for (const f of list) pixels += f.im.width * f.im.height;
  } else {
    const { composeEach } = require('../lib/compose.js');
    const { width, height } = gif.lsd;
    if (width === 0 || height === 0) throw Object.assign(new Error('the logical screen is empty'), { code: 'EmptyScreen' });
    composedQueue(width, height, Infinity, limit); // refused before anything is written
    queue = (encoder) => composedQueue(width, height, encoder.capacity, limit);
    jobs = composeEach(gif);
    pixels = list.length * width * height;
  }
  const bar = progress(list.length, options.quiet);
  const { openEncoder } = require('../lib/png-pool.js');
  const encoder = openEncoder(pixels);
  let written;
  try {
    written = await writePngs(jobs, encoder, name, bar, queue(encoder));
  } finally {
    await encoder.close();
  }
  bar.done();
  out(`wrote ${written} ${options.raw ? 'raw' : 'composited'} frame${written === 1 ? '' : 's'} to ${outDir}`);
}

// The composited screens side by side, `scale` times as large, 4 transparent columns apart,
// drawn straight into the rows of the PNG (each a filter byte, 0, and its pixels): each
// screen's rows are scaled once and copied, and only one screen is held at a time.
// The sheet is counted whole against the limit before anything is drawn.
function strip(file, outFile, options, out) {
  const scale = options.scale === undefined ? 1 : Number(options.scale);
  if (!Number.isInteger(scale) || scale < 1 || scale > 16) throw new UsageError('--scale takes an integer from 1 to 16');
  const limit = maxPixels(options);
  const { composeEach } = require('../lib/compose.js');
  const { encodePngRows } = require('../lib/png.js');
  const gif = decode(file, options);
  const { fields } = addon().gifSummary(gif);
  let count = 0;
  for (let at = FLAGS; at < fields.length; at += SUMMARY_FIELDS) if (fields[at] & HAS_IMAGE_BIT) count += 1;
  const { width, height } = gif.lsd;
  if (count === 0 || width === 0 || height === 0) {
    throw Object.assign(new Error('no frame to draw'), { code: 'EmptyScreen' });
  }
  const gap = 4;
  const w = width * scale;
  const h = height * scale;
  const stripWidth = count * w + (count - 1) * gap;
  if (stripWidth > PNG_MAX_SIDE || h > PNG_MAX_SIDE) {
    throw overLimit(`A sheet of ${stripWidth} × ${h} pixels is larger than a PNG can be (${PNG_MAX_SIDE} a side)`);
  }
  if (stripWidth * h > limit) {
    throw overLimit(`A sheet of ${stripWidth} × ${h} pixels exceeds the limit of ${limit}`);
  }
  const stride = 1 + stripWidth * 4;
  const rows = Buffer.alloc(stride * h);
  const scaled = new Uint32Array(w);
  const scaledBytes = new Uint8Array(scaled.buffer);
  let k = 0;
  for (const screen of composeEach(gif)) {
    const src = new Uint32Array(screen.data.buffer, screen.data.byteOffset, width * height);
    const x0 = 1 + k * (w + gap) * 4;
    for (let y = 0; y < height; y += 1) {
      let line = src.subarray(y * width, (y + 1) * width);
      if (scale > 1) {
        for (let x = 0, o = 0; x < width; x += 1) {
          const pixel = line[x];
          for (let r = 0; r < scale; r += 1) scaled[o++] = pixel;
        }
        line = scaled;
      }
      const bytes = line === scaled ? scaledBytes : new Uint8Array(line.buffer, line.byteOffset, w * 4);
      for (let r = 0; r < scale; r += 1) rows.set(bytes, (y * scale + r) * stride + x0);
    }
    k += 1;
  }
  fs.mkdirSync(path.dirname(path.resolve(outFile)), { recursive: true });
  fs.writeFileSync(outFile, encodePngRows(rows, stripWidth, h));
  out(`wrote ${count} composited frames side by side to ${outFile} (${stripWidth}×${h})`);
}

const COMMANDS = {
  info: { operands: ['FILE.gif'], run: ([file], options) => info(file, options) },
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
