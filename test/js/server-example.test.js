'use strict';
// The README's upload server, run as the README has it (the block is read from README.md) in a
// child process, against uploads made to cost memory and against good files: each answered with
// the status of its error's kind, and the child's peak resident memory small throughout.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const { after, before, describe, test } = require('node:test');

const { addon, fixture, root, wasm } = require('./support/addon.js');
const { nodeArgv } = require('./support/node-command.js');
const { compose } = require('../../lib/compose.js');

const underAsan = /asan/.test(process.env.LD_PRELOAD ?? '');

// The js block after the README's marker comment.
function exampleCode() {
  const readme = fs.readFileSync(`${root}/README.md`, 'utf8');
  const marker = readme.indexOf('<!-- the server example:');
  assert.ok(marker >= 0, 'README.md marks its server example');
  const block = /```js\n([\s\S]*?)```/.exec(readme.slice(marker));
  assert.ok(block, 'a js block follows the marker');
  return block[1];
}

// GIF bytes: a screen of `width` x `height`, then `count` images of `w` x `h` (at 0, 0) that have
// no codes at all, each after a graphic control block.
function announce({ width, height, count, w = width, h = height }) {
  const u16 = (n) => [n & 255, n >> 8];
  const head = [...Buffer.from('GIF89a'), ...u16(width), ...u16(height), 0x80, 0, 0, 0, 0, 0, 255, 255, 255];
  const control = [0x21, 0xf9, 4, 0, 10, 0, 0, 0];
  const image = [0x2c, 0, 0, 0, 0, ...u16(w), ...u16(h), 0, 2, 0];
  return Buffer.from([...head, ...Array(count).fill([...control, ...image]).flat(), 0x3b]);
}

// Posts `body`: whole, or chunked a slice at a time, or (`headersOnly`) its length announced
// and nothing sent until the answer, as a client that waits to be let on does.
function post(port, body, { chunked = false, headersOnly = false } = {}) {
  return new Promise((resolve, reject) => {
    const headers = chunked ? { 'transfer-encoding': 'chunked' } : { 'content-length': body.length };
    const req = http.request({ port, method: 'POST', path: '/', headers }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(parts).toString() }));
      res.on('error', reject);
    });
    let answered = false;
    req.on('response', () => { answered = true; });
    // The server may close the connection while the body is still being sent, once it has answered.
    req.on('error', (e) => { if (!answered) reject(e); });
    if (headersOnly) {
      req.flushHeaders();
      return;
    }
    if (body.length <= 1 << 20 && !chunked) {
      req.end(body);
      return;
    }
    // A large body goes 256 KiB a write, and stops once the answer has come.
    let at = 0;
    const next = () => {
      if (answered || req.destroyed) return;
      if (at >= body.length) return req.end();
      const slice = body.subarray(at, at + (1 << 18));
      at += slice.length;
      req.write(slice, next);
    };
    next();
  });
}

// The peak resident memory of a process, from Linux's /proc; null elsewhere.
function peakBytes(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmHWM:'));
    return Number(/(\d+)/.exec(line)[1]) * 1024;
  } catch {
    return null;
  }
}

// The child runs with its address space capped, so that a call that allocated what a bomb asks
// fails instead of taking the machine's memory; ASan's shadow memory cannot run under such a cap,
// and the calls' native paths are run under ASan by the files that own them.
const skip = (underAsan && 'under ASan: the server runs in a capped address space')
  || (process.platform === 'win32' && 'the cap is set with a POSIX shell\'s ulimit')
  || (wasm && 'the WebAssembly build reserves more address space than the cap allows');

describe('the README\'s server example', { skip }, () => {
  let child;
  let port;
  let stderr = '';

  before(async () => {
    const code = exampleCode();
    // Below the ~4 GiB that the bombs would cost.
    const capKiB = 3 * 1024 * 1024;
    const [node, nodeArgs] = nodeArgv(['-e', code]);
    const shell = ['-c', `ulimit -v ${capKiB} && exec "$0" "$@"`, node, ...nodeArgs];
    child = spawn('/bin/sh', shell, { cwd: root, env: { ...process.env, PORT: '0' }, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stderr.on('data', (c) => { stderr += c; });
    port = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (c) => {
        out += c;
        const m = /listening on port (\d+)/.exec(out);
        if (m) resolve(Number(m[1]));
      });
      child.on('exit', (status) => reject(new Error(`the server exited (${status}): ${stderr}`)));
    });
  });

  after(() => child?.kill());

  const good = fs.readFileSync(fixture('anim-optimized.gif'));
  // What the example answers for a file it takes, from the synchronous calls.
  const answer = (bytes) => {
    const gif = addon.Decoder.decodeBuffer(bytes);
    return { width: gif.lsd.width, height: gif.lsd.height, frames: compose(gif).length };
  };
  const tinyScreen = announce({ width: 1, height: 1, count: 64, w: 4096, h: 4096 });
  // [what, body, status, post options]. The calls that would allocate gigabytes come last: until a
  // call counts what it makes against maxPixels, such a row ends the server (under the cap).
  const cases = [
    ['a good animation', good, 200],
    ['a 16383 x 16383 screen and image without data', announce({ width: 16383, height: 16383, count: 1 }), 413],
    ['a body past the size limit, announced', Buffer.alloc(8 * 1024 * 1024 + 1), 413, { headersOnly: true }],
    ['a body past the size limit, chunked', Buffer.alloc(8 * 1024 * 1024 + 1), 413, { chunked: true }],
    ['not a GIF', Buffer.from('hello world'), 415],
    ['an empty body', Buffer.alloc(0), 422],
    ['a truncated file', good.subarray(0, 200), 422],
    // 64 screens of 1 x 1: little to compose, whatever the images announce
    ['a 1 x 1 screen with 64 images of 4096 x 4096 without codes', tinyScreen, 200],
    ['a good animation, again', good, 200],
    ['a 4096 x 4096 screen with 64 images without codes', announce({ width: 4096, height: 4096, count: 64, w: 0, h: 0 }), 413],
    ['a screen and 63 images of 4096 x 4096 without data', announce({ width: 4096, height: 4096, count: 63 }), 413],
  ];
  for (const [what, body, status, options] of cases) {
    test(`${what}: ${status}`, async () => {
      const got = await post(port, body, options);
      assert.equal(got.status, status, got.text);
      if (status === 200) assert.deepEqual(JSON.parse(got.text), answer(body));
    });
  }

  test('the server stayed up, and its peak resident memory small', (t) => {
    assert.equal(child.exitCode, null, stderr);
    assert.equal(stderr, '', 'nothing logged');
    const peak = peakBytes(child.pid);
    if (peak === null) return;
    t.diagnostic(`peak resident memory: ${(peak / 1024 / 1024).toFixed(1)} MiB`);
    assert.ok(peak < 256 * 1024 * 1024, `peak ${peak} bytes`);
  });
});
