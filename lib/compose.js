'use strict';
// Composited frames: each frame drawn over what the previous ones left on the logical screen,
// the way browsers play an animation. The addon draws Gif instances and frames that are Frame
// instances (src/core/compose.h) straight into the Buffers it returns, as screen records of
// lib/helpers.js. Objects that only look like frames ({ gcd, im, decode() }) are drawn here, from
// the RGBA their decode() gives: whatever their fields hold is read with JavaScript's own rules.

const addon = require('./native.js');
const { screen } = require('./helpers.js');

// The 32-bit word of a pixel whose alpha byte is 0xFF and other bytes 0, in this machine's order.
const ALPHA_MASK = new Uint32Array(Uint8Array.of(0, 0, 0, 0xff).buffer)[0];

const DISPOSE_BACKGROUND = 2;
const DISPOSE_PREVIOUS = 3;

/** The delay in milliseconds that browsers use for a `delayTime` (1/100 s): 0 and 1 play at 100 ms. */
function playbackDelay(delayTime) {
  return delayTime <= 1 ? 100 : delayTime * 10;
}

function words(buffer) {
  if (buffer.byteOffset % 4 === 0) {
    return new Uint32Array(buffer.buffer, buffer.byteOffset, buffer.byteLength >>> 2);
  }
  return new Uint32Array(Uint8Array.from(buffer).buffer);
}

// The part of a frame's rectangle that lies on the screen, in screen coordinates.
function clip(im, width, height) {
  const x0 = Math.min(im.left, width);
  const y0 = Math.min(im.top, height);
  const x1 = Math.min(im.left + im.width, width);
  const y1 = Math.min(im.top + im.height, height);
  return { x0, y0, x1, y1, empty: x1 <= x0 || y1 <= y0 };
}

// Frames drawn from the RGBA decode() gives, where a pixel of alpha 0 leaves what is below.
function* screensFromRgba(width, height, frames) {
  const screenBytes = Buffer.alloc(width * height * 4);
  const pixelsOnScreen = new Uint32Array(screenBytes.buffer, screenBytes.byteOffset, width * height);
  let saved = null;

  for (let index = 0; index < frames.length; index += 1) {
    const frame = frames[index];
    const { im, gcd } = frame;
    const r = clip(im, width, height);
    const disposal = gcd.disposalMethod;

    if (!r.empty) {
      if (disposal === DISPOSE_PREVIOUS) {
        saved = new Uint32Array((r.x1 - r.x0) * (r.y1 - r.y0));
        for (let y = r.y0, o = 0; y < r.y1; y += 1, o += r.x1 - r.x0) {
          saved.set(pixelsOnScreen.subarray(y * width + r.x0, y * width + r.x1), o);
        }
      }
      const pixels = words(frame.decode());
      const dx = r.x0 - im.left;
      for (let y = r.y0; y < r.y1; y += 1) {
        let s = (y - im.top) * im.width + dx;
        const end = y * width + r.x1;
        for (let d = y * width + r.x0; d < end; d += 1, s += 1) {
          const p = pixels[s];
          if (p & ALPHA_MASK) pixelsOnScreen[d] = p;
        }
      }
    }

    yield screen(index, Buffer.from(screenBytes), width, height, gcd.delayTime);

    if (r.empty) continue;
    if (disposal === DISPOSE_BACKGROUND) {
      for (let y = r.y0; y < r.y1; y += 1) pixelsOnScreen.fill(0, y * width + r.x0, y * width + r.x1);
    } else if (disposal === DISPOSE_PREVIOUS) {
      for (let y = r.y0, o = 0; y < r.y1; y += 1, o += r.x1 - r.x0) {
        pixelsOnScreen.set(saved.subarray(o, o + r.x1 - r.x0), y * width + r.x0);
      }
      saved = null;
    }
  }
}

/**
 * Yields, for each frame of `gif` that holds an image, the logical screen after that frame is
 * drawn: `{ index, data, width, height, delayTime, delay }`, `data` a new RGBA Buffer of
 * width × height × 4 bytes (transparent pixels are 0, 0, 0, 0), `index` the frame's position in
 * `gif.frames` and `delay` the stored delay in milliseconds. Frames are decoded one at a time,
 * so a caller that writes each screen out holds only one. Given an options object, its
 * `maxPixels` limits the one screen (the addon reads it, as every synchronous call does).
 */
function* composeEach(gif, options = undefined) {
  const { width, height } = gif.lsd;
  const frames = gif.frames;
  // Refused here when one screen passes the limit or cannot be had; null when a frame is no
  // Frame instance.
  const state = addon.composeStart(width, height, frames, options);
  if (state === null) {
    yield* screensFromRgba(width, height, frames);
    return;
  }
  try {
    for (let index = 0; index < frames.length; index += 1) {
      const drawn = addon.composeFrame(state, frames[index], index);
      if (drawn !== undefined) yield drawn; // undefined: a control extension without an image
    }
  } finally {
    addon.composeEnd(state); // the screen goes in the next collection, not with the state
  }
}

/**
 * Every composited frame of `gif`, as `composeEach` yields them. Given an options object, its
 * `maxPixels` limits all the screens together.
 */
function compose(gif, options = undefined) {
  const drawn = addon.composeGif(gif, options); // undefined for anything but a Gif instance
  if (drawn !== undefined) return drawn;
  const { width, height } = gif.lsd;
  const frames = gif.frames;
  // Every screen checked together before the first is drawn; null when a frame is no Frame.
  return addon.composeFrames(width, height, frames, options) ?? Array.from(screensFromRgba(width, height, frames));
}

module.exports = { compose, composeEach, playbackDelay };
