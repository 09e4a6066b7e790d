'use strict';
// PNG files from RGBA pixels, for the command line: 8-bit RGBA, no filtering, fast deflate.
//
// Frames of a GIF are palette pictures, often dithered: prediction filters make their rows
// noisier rather than smaller, and choosing a filter per row costs more than deflating it. So
// rows go in unfiltered and zlib runs at level 1 with its default strategy: on the benchmark
// animation, smaller and faster than per-row adaptive filtering with run-length deflate
// (bench/README.md, the command line).

const zlib = require('node:zlib');
const { PNG } = require('pngjs');
// pngjs's own chunk writer, for files whose rows are already laid out (encodePngRows).
const Packer = require('pngjs/lib/packer');
const { PNG_SIGNATURE } = require('pngjs/lib/constants');

const OPTIONS = { colorType: 6, inputHasAlpha: true, filterType: 0, deflateLevel: 1, deflateStrategy: 0 };

function checkSize(width, height) {
  if (!(Number.isInteger(width) && Number.isInteger(height) && width > 0 && height > 0 && width < 2 ** 31 && height < 2 ** 31)) {
    throw new RangeError(`a PNG has 1 to 2^31 - 1 pixels a side, not ${width}×${height}`);
  }
}

/**
 * A PNG file of `width` x `height` pixels, `rgba` holding 4 bytes a pixel, rows top to bottom.
 * The result owns its ArrayBuffer alone (it can be transferred).
 */
function encodePng(rgba, width, height) {
  checkSize(width, height);
  const stride = width * 4;
  if (rgba.length !== stride * height) {
    throw new RangeError(`${width}×${height} pixels need ${stride * height} bytes, got ${rgba.length}`);
  }
  const png = new PNG({ width, height, ...OPTIONS });
  png.data = Buffer.isBuffer(rgba) ? rgba : Buffer.from(rgba.buffer, rgba.byteOffset, rgba.byteLength);
  return ownBuffer(PNG.sync.write(png, OPTIONS));
}

// `file`, or a copy of it that has its ArrayBuffer to itself.
function ownBuffer(file) {
  if (file.byteOffset === 0 && file.buffer.byteLength === file.length) return file;
  const own = Buffer.allocUnsafeSlow(file.length);
  file.copy(own);
  return own;
}

/**
 * The same file from `rows`: `height` rows of 1 + width × 4 bytes, each its filter type byte (0,
 * none) and then the row's RGBA pixels, as a PNG's image data holds them before compression. A
 * picture drawn straight into that layout (the command line's strip) is compressed where it lies,
 * with no copy made for the filter bytes.
 */
function encodePngRows(rows, width, height) {
  checkSize(width, height);
  const stride = 1 + width * 4;
  if (rows.length !== stride * height) {
    throw new RangeError(`${height} rows of ${width} pixels need ${stride * height} bytes, got ${rows.length}`);
  }
  const packer = new Packer(OPTIONS);
  const chunks = [
    Buffer.from(PNG_SIGNATURE),
    packer.packIHDR(width, height),
    packer.packIDAT(zlib.deflateSync(rows, packer.getDeflateOptions())),
    packer.packIEND(),
  ];
  return ownBuffer(Buffer.concat(chunks));
}

module.exports = { encodePng, encodePngRows };
