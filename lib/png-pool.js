'use strict';
// PNG encoding for the command line, on a few worker threads when there is enough to encode.
// Both encoders answer encode(rgba, width, height) with a promise of the PNG file's bytes and
// say by `capacity` how many pictures are worth handing them at once.

const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { encodePng } = require('./png.js');

// More threads than this only wait for the main thread, which composites every frame.
const MAX_WORKERS = 8;
// About what a thread encodes in the time it takes to start one: less work than this per
// thread, and the threads cost more than they save.
const PIXELS_PER_WORKER = 1 << 20;

/** How many encoding threads `pixels` pixels deserve on `cores` processors; 0: encode inline. */
function workerCount(pixels, cores = os.availableParallelism()) {
  const count = Math.min(cores, MAX_WORKERS, Math.floor(pixels / PIXELS_PER_WORKER));
  return count < 2 ? 0 : count;
}

// An ArrayBuffer of exactly the view's bytes that may be given away: the view's own when the
// view spans all of it, else a copy (a small Buffer shares its ArrayBuffer with others).
function ownArrayBuffer(view) {
  if (view.byteOffset === 0 && view.byteLength === view.buffer.byteLength) return view.buffer;
  return new Uint8Array(view).buffer;
}

function workerError({ name, code, message }) {
  const err = new Error(message);
  if (name) err.name = name;
  if (code !== undefined) err.code = code;
  return err;
}

class InlineEncoder {
  get capacity() {
    return 1;
  }

  async encode(rgba, width, height) {
    return encodePng(rgba, width, height);
  }

  async close() {}
}

class WorkerEncoder {
  #workers = [];
  #idle = [];
  #queue = [];
  #pending = new Map();
  #nextId = 0;
  #failure = null;
  #closing = false;
  #exited = new Set();

  constructor(count) {
    for (let i = 0; i < count; i += 1) {
      const worker = new Worker(path.join(__dirname, 'png-worker.js'));
      worker.on('message', (reply) => this.#settle(worker, reply));
      worker.on('error', (err) => this.#fail(err));
      worker.on('exit', (code) => {
        this.#exited.add(worker);
        if (!this.#closing) this.#fail(new Error(`a PNG encoding thread stopped (exit code ${code})`));
      });
      this.#workers.push(worker);
      this.#idle.push(worker);
    }
  }

  get capacity() {
    // One picture in hand and one waiting per thread: none of them idles while the next
    // frame is composited, and only a few frames are held at a time.
    return this.#workers.length * 2;
  }

  /** The pixels' ArrayBuffer is transferred to a thread: `rgba` is unusable afterwards. */
  encode(rgba, width, height) {
    if (this.#failure) return Promise.reject(this.#failure);
    return new Promise((resolve, reject) => {
      const id = this.#nextId;
      this.#nextId += 1;
      this.#pending.set(id, { resolve, reject });
      this.#queue.push({ id, pixels: ownArrayBuffer(rgba), width, height });
      this.#dispatch();
    });
  }

  // Each thread ends once the picture in its hands is written: a thread stopped by terminate()
  // while zlib sets up a stream aborts the whole process (Node asserts "close before init").
  async close() {
    this.#closing = true;
    this.#queue.length = 0;
    await Promise.all(
      this.#workers.map(
        (worker) =>
          new Promise((resolve) => {
            if (this.#exited.has(worker)) return resolve();
            worker.once('exit', resolve);
            worker.postMessage(null);
          }),
      ),
    );
  }

  #dispatch() {
    while (this.#idle.length > 0 && this.#queue.length > 0) {
      const job = this.#queue.shift();
      this.#idle.pop().postMessage(job, [job.pixels]);
    }
  }

  #settle(worker, { id, png, error }) {
    const job = this.#pending.get(id);
    this.#pending.delete(id);
    this.#idle.push(worker);
    if (error) job.reject(workerError(error));
    else job.resolve(Buffer.from(png));
    this.#dispatch();
  }

  // A thread that died takes its picture with it: every picture not yet encoded fails.
  #fail(err) {
    this.#failure ??= err;
    this.#queue.length = 0;
    for (const job of this.#pending.values()) job.reject(this.#failure);
    this.#pending.clear();
  }
}

/** An encoder for pictures of `pixels` pixels in all: threads when they pay, else inline. */
function openEncoder(pixels) {
  const count = workerCount(pixels);
  return count === 0 ? new InlineEncoder() : new WorkerEncoder(count);
}

module.exports = { openEncoder, workerCount, InlineEncoder, WorkerEncoder };
