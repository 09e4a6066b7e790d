'use strict';
// A PNG encoding thread of lib/png-pool.js: { id, pixels, width, height } in (pixels an
// ArrayBuffer of RGBA), { id, png } or { id, error } out, the PNG's ArrayBuffer transferred;
// null in ends the thread.

const { parentPort } = require('node:worker_threads');
const { encodePng } = require('./png.js');

parentPort.on('message', (job) => {
  // null: no more pictures. With the port closed the thread has nothing left to do and ends.
  if (job === null) {
    parentPort.close();
    return;
  }
  const { id, pixels, width, height } = job;
  let png;
  try {
    png = encodePng(Buffer.from(pixels), width, height);
  } catch (err) {
    parentPort.postMessage({ id, error: { name: err.name, code: err.code, message: err.message } });
    return;
  }
  parentPort.postMessage({ id, png: png.buffer }, [png.buffer]);
});
