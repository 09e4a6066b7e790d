'use strict';
// Decoder.decodePath reads at most 4294967295 bytes, the most the decoder takes (the WebAssembly
// build at most its per-call cap, 1 GiB): a longer file is refused, without its bytes ever
// becoming resident memory. Each case runs in a child process that a watchdog ends should its
// resident memory pass a quarter of the limit.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, describe, test } = require('node:test');

const { addonPath, fixture, skipWasm, wasm, callCap } = require('./support/addon.js');
const { nodeArgv, childTimeout } = require('./support/node-command.js');

// The most the decoder takes, and the most this build reads.
const kInputLimit = 4294967295;
const kLimit = wasm ? callCap : kInputLimit;
const tooLarge = { code: 'GenericFailure', message: `File is larger than ${kLimit} bytes` };
const ceiling = 1024 ** 3;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-size-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function residentBytes(pid) {
  // Elsewhere only the child's own report of its peak is checked.
  if (process.platform !== 'linux') return 0;
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1] ?? 0) * 1024;
  } catch {
    return 0;  // already gone
  }
}

// Decodes `file` in a child. Resolves with the child's report, or with { killed } when the
// watchdog had to end it; `writer`, a process feeding the file, is ended with the child.
function decodeInChild(file, writer) {
  return new Promise((resolve, reject) => {
    const child = spawn(...nodeArgv([path.join(__dirname, 'support', 'file-size-child.js'), addonPath, file]),
      { stdio: ['ignore', 'pipe', 'pipe'], timeout: childTimeout(120_000) });
    let stdout = '';
    let stderr = '';
    let killed;
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const watchdog = setInterval(() => {
      const rss = residentBytes(child.pid);
      if (rss > ceiling) {
        killed = `resident memory reached ${rss} bytes`;
        child.kill('SIGKILL');
      }
    }, 20);
    child.on('error', reject);
    child.on('close', (status) => {
      clearInterval(watchdog);
      writer?.kill('SIGKILL');
      if (killed) return resolve({ killed });
      if (status !== 0) return reject(new Error(`child exited with ${status}: ${stderr}`));
      resolve(JSON.parse(stdout));
    });
  });
}

// A FIFO that carries one-pixel.gif, then zeros up to `length` bytes in all; the decode of its
// path reads what a shell writes into it.
function decodeGifThenZeros(name, length) {
  const fifo = path.join(tmp, name);
  execFileSync('mkfifo', [fifo]);
  const gif = fixture('one-pixel.gif');
  const zeros = String(length - fs.statSync(gif).size);
  const writer = spawn('sh', ['-c', '{ cat "$0" && head -c "$1" /dev/zero; } > "$2"', gif, zeros, fifo],
    { stdio: 'ignore' });
  return decodeInChild(fifo, writer);
}

function sparseFile(name, length) {
  const p = path.join(tmp, name);
  const fd = fs.openSync(p, 'w');
  fs.ftruncateSync(fd, length);
  fs.closeSync(fd);
  return p;
}

describe(`decodePath and the ${kLimit}-byte limit`, () => {
  const windows = process.platform === 'win32';
  const cases = [
    // [name, run, expected outcome, why it cannot run here]: the WebAssembly build reads no more
    // than its cap
    ['an endless device (/dev/zero) is refused once past the limit',
      () => decodeInChild('/dev/zero'), tooLarge, (windows && 'needs /dev/zero') || skipWasm.cap],
    ['a regular file whose size is past the limit is refused before it is read',
      () => decodeInChild(sparseFile('sparse.gif', kLimit + 1)), tooLarge, false],
    ['a regular file past the WebAssembly build\'s cap, as large as the decoder takes, is refused before it is read',
      () => decodeInChild(sparseFile('sparse-at-input-limit.gif', kInputLimit)), tooLarge,
      !wasm && 'natively a file of up to 4294967295 bytes is read (the pipe at the limit above)'],
    ['a pipe of exactly 4294967295 bytes is read whole and decoded',
      () => decodeGifThenZeros('at-limit.gif', kLimit), { version: '89a', frames: 1 },
      (windows && 'needs a FIFO (mkfifo), sh and /dev/zero') || skipWasm.cap],
    ['a pipe of 4294967296 bytes is refused',
      () => decodeGifThenZeros('past-limit.gif', kLimit + 1), tooLarge,
      (windows && 'needs a FIFO (mkfifo), sh and /dev/zero') || skipWasm.cap],
  ];
  // The children run side by side; each test waits for its own.
  const running = cases.map(([, run, , skip]) => (skip ? undefined : run()));
  cases.forEach(([name, , expected, skip], i) => {
    test(name, { skip }, async () => {
      const report = await running[i];
      assert.equal(report.killed, undefined, report.killed);
      assert.deepEqual(report.outcome, expected);
      assert.ok(report.maxRss < ceiling, `peak resident memory ${report.maxRss} bytes`);
    });
  });
});
