'use strict';
// PNG files from RGBA pixels, for the command line: 8-bit RGBA, no filtering, fast deflate.
//
// Frames of a GIF are palette pictures, often dithered: prediction filters make their rows
// noisier rather than smaller, and choosing a filter per row costs more than deflating it. So
// rows go in unfiltered and zlib runs at level 1 with its default strategy. On the 800×600
// benchmark animation that is about half the size of per-row adaptive filtering with run-length
// deflate, in a third of the time.

const { PNG } = require('pngjs');

const OPTIONS = { colorType: 6, inputHasAlpha: true, filterType: 0, deflateLevel: 1, deflateStrategy: 0 };

/**
 * A PNG file of `width` x `height` pixels, `rgba` holding 4 bytes a pixel, rows top to bottom.
 * The result owns its ArrayBuffer alone (it can be transferred).
 */
function encodePng(rgba, width, height) {
  if (!(Number.isInteger(width) && Number.isInteger(height) && width > 0 && height > 0 && width < 2 ** 31 && height < 2 ** 31)) {
    throw new RangeError(`a PNG has 1 to 2^31 - 1 pixels a side, not ${width}×${height}`);
  }
  const stride = width * 4;
  if (rgba.length !== stride * height) {
    throw new RangeError(`${width}×${height} pixels need ${stride * height} bytes, got ${rgba.length}`);
  }
  const png = new PNG({ width, height, ...OPTIONS });
  png.data = Buffer.isBuffer(rgba) ? rgba : Buffer.from(rgba.buffer, rgba.byteOffset, rgba.byteLength);
  const file = PNG.sync.write(png, OPTIONS);
  if (file.byteOffset === 0 && file.buffer.byteLength === file.length) return file;
  const own = Buffer.allocUnsafeSlow(file.length);
  file.copy(own);
  return own;
}

module.exports = { encodePng };
