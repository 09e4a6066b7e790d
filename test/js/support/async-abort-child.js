'use strict';
// Run by async.test.js with UV_THREADPOOL_SIZE=1: each asynchronous call aborted while queued
// behind a call held at the pool's gate (holdPool), while itself held there, and after it
// settled. Prints one JSON line of findings per call.

const { getEventListeners } = require('node:events');
const path = require('node:path');

const [addonPath, root] = process.argv.slice(2);
const addon = require(addonPath);
const { decodeAsync, decodeFramesAsync, composeAsync } = require(path.join(root, 'lib', 'async.js'))(addon);
const fixture = (name) => path.join(root, 'test', 'fixtures', name);
const bytes = require('node:fs').readFileSync(fixture('anim-local-tables.gif'));
const gif = addon.Decoder.decodeBuffer(bytes);

let unhandled = 0;
process.on('unhandledRejection', () => { unhandled += 1; });

const tick = () => new Promise((resolve) => setImmediate(resolve));
const counts = () => addon.poolCounts();
async function untilStarted(before) {
  while (counts().started === before) await tick();
}
async function collect() {
  for (let i = 0; i < 5; i++) {
    globalThis.gc();
    await tick();
  }
}
const outcome = (promise) => promise.then(() => 'resolved', (e) => e.name);

const calls = [
  ['decodeAsync from a Buffer', (signal) => decodeAsync(bytes, { signal })],
  ['decodeAsync from a path', (signal) => decodeAsync(fixture('anim-local-tables.gif'), { signal })],
  ['decodeFramesAsync', (signal) => decodeFramesAsync(gif, { signal })],
  ['composeAsync', (signal) => composeAsync(gif, { signal })],
];

async function queued(start) {
  addon.holdPool(true);
  const before = counts().started;
  const blocker = decodeFramesAsync(gif); // one stage: nothing of it runs after the gate opens
  await untilStarted(before);
  const c0 = counts();
  const controller = new AbortController();
  const call = outcome(start(controller.signal));
  await tick();
  controller.abort();
  const rejected = await call;
  addon.holdPool(false);
  await blocker;
  for (let i = 0; i < 5; i++) await tick();
  const c1 = counts();
  return { rejected, cancelled: c1.cancelled - c0.cancelled, ran: c1.started - c0.started };
}

async function running(start) {
  await collect();
  const live0 = addon.liveRecords();
  addon.holdPool(true);
  const c0 = counts();
  const controller = new AbortController();
  const call = outcome(start(controller.signal));
  await untilStarted(c0.started);
  controller.abort();
  const rejected = await call;
  addon.holdPool(false);
  // With one pool thread, a later call completes after the aborted one; this one makes no
  // record, so that the count shows any the aborted call made, garbage or not (no collection
  // runs in between).
  await decodeFramesAsync(gif);
  for (let i = 0; i < 5; i++) await tick();
  const c1 = counts();
  return {
    rejected,
    ran: c1.started - c0.started - 1,
    cancelled: c1.cancelled - c0.cancelled,
    recordsMade: addon.liveRecords() - live0,
  };
}

async function settled(start) {
  const controller = new AbortController();
  const value = await start(controller.signal);
  const listeners = getEventListeners(controller.signal, 'abort').length;
  controller.abort();
  await tick();
  return { resolved: value !== undefined && listeners === 0, unhandled };
}

(async () => {
  const findings = [];
  for (const [call, start] of calls) {
    findings.push({ call, queued: await queued(start), running: await running(start), settled: await settled(start) });
  }
  console.log(JSON.stringify(findings));
})().catch((e) => {
  addon.holdPool(false);
  console.error(e);
  process.exit(1);
});
