'use strict';
// PNG files from RGBA pixels, for the command line: 8-bit RGBA, no filtering, fast deflate.
//
// Frames of a GIF are palette pictures, often dithered: prediction filters make their rows
// noisier rather than smaller, and choosing a filter per row costs more than deflating it. So
// rows go in unfiltered and zlib runs at level 1. On the 800×600 benchmark animation that is
// about half the size of per-row adaptive filtering with run-length deflate, in a fifth of
// the time.

const zlib = require('node:zlib');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const COLOR_TYPE_RGBA = 6;
const FILTER_NONE = 0;
// IDAT data is cut into chunks of at most this many bytes (a chunk's length field is 31 bits).
const MAX_CHUNK_DATA = 1 << 30;

const CRC_TABLE = (() => {
  const table = new Int32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  return table;
})();

/** CRC-32 (ISO 3309, as PNG chunks carry it) of `bytes`, computed here byte by byte. */
function crc32Table(bytes) {
  let c = -1;
  for (let i = 0; i < bytes.length; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

// zlib's, where Node has it (20.15 and later): ten times faster.
const crc32 = zlib.crc32 ?? crc32Table;

// Writes one chunk (length, type, data, CRC of type and data) at `at`; returns the end.
function writeChunk(out, at, type, data, start = 0, end = data.length) {
  const length = end - start;
  out.writeUInt32BE(length, at);
  out.write(type, at + 4, 'latin1');
  data.copy(out, at + 8, start, end);
  out.writeUInt32BE(crc32(out.subarray(at + 4, at + 8 + length)), at + 8 + length);
  return at + 12 + length;
}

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
  const src = Buffer.isBuffer(rgba) ? rgba : Buffer.from(rgba.buffer, rgba.byteOffset, rgba.byteLength);
  const rows = Buffer.allocUnsafe((stride + 1) * height);
  for (let y = 0, o = 0; y < height; y += 1, o += stride + 1) {
    rows[o] = FILTER_NONE;
    src.copy(rows, o + 1, y * stride, (y + 1) * stride);
  }
  const compressed = zlib.deflateSync(rows, { level: 1, chunkSize: 256 * 1024 });

  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per sample
  header[9] = COLOR_TYPE_RGBA;
  // compression method 0, filter method 0, no interlace: bytes 10 to 12 stay 0

  const idatChunks = Math.max(1, Math.ceil(compressed.length / MAX_CHUNK_DATA));
  const size = SIGNATURE.length + (12 + header.length) + idatChunks * 12 + compressed.length + 12;
  const out = Buffer.allocUnsafeSlow(size);
  SIGNATURE.copy(out, 0);
  let at = writeChunk(out, SIGNATURE.length, 'IHDR', header);
  for (let start = 0, n = 0; n < idatChunks; n += 1, start += MAX_CHUNK_DATA) {
    at = writeChunk(out, at, 'IDAT', compressed, start, Math.min(start + MAX_CHUNK_DATA, compressed.length));
  }
  writeChunk(out, at, 'IEND', Buffer.alloc(0));
  return out;
}

module.exports = { encodePng, crc32Table };
