'use strict';
// Hostile uploads, built from their bytes: files of a few hundred bytes that announce gigabytes
// of pixels, and two real-sized animations that every call must still take by default.

const u16 = (n) => [n & 255, n >> 8];
const header = (w, h) => [0x47, 0x49, 0x46, 0x38, 0x39, 0x61, ...u16(w), ...u16(h), 0, 0, 0];
// An image at 0, 0 of w × h with minimum code size 2, then `data` (sub-blocks): none by default.
const image = (w, h, data = [0]) => [0x2c, 0, 0, 0, 0, ...u16(w), ...u16(h), 0, 2, ...data];
// Three bytes of codes: clear, 0, end.
const tiny = [3, 0x44, 0x01, 0x00, 0];
const gif = (w, h, images) => Buffer.from([...header(w, h), ...images.flat(), 0x3b]);
const times = (n, block) => new Array(n).fill(block);

// 1920 × 1080 of noise in 16 colours (xorshift32) as one image's sub-blocks: 5-bit codes left
// uncompressed, a clear every 14 values, before the table would widen them.
function noiseImageData(width, height) {
  const n = width * height;
  const data = Buffer.alloc(Math.ceil(((n + n / 14 + 2) * 5) / 8) + 8);
  let at = 0;
  let acc = 0;
  let bits = 0;
  const put = (code) => {
    acc |= code << bits;
    bits += 5;
    if (bits >= 8) {
      data[at++] = acc & 0xff;
      acc >>>= 8;
      bits -= 8;
    }
  };
  let s = 0x9e3779b9;
  put(16);
  for (let i = 0; i < n; i++) {
    if (i > 0 && i % 14 === 0) put(16);
    s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
    put(s & 15);
  }
  put(17);
  if (bits > 0) data[at++] = acc & 0xff;
  const blocks = [];
  for (let i = 0; i < at; i += 255) {
    const piece = data.subarray(i, Math.min(at, i + 255));
    blocks.push(Buffer.from([piece.length]), piece);
  }
  blocks.push(Buffer.from([0]));
  return Buffer.concat(blocks);
}

function noiseAnimation(frames, width, height) {
  const lsd = Buffer.from([...u16(width), ...u16(height), 0x80 | (7 << 4) | 3, 0, 0]);
  const table = Buffer.alloc(48);
  for (let i = 0; i < 16; i++) table.set([i * 17, 255 - i * 17, (i * 53) & 255], i * 3);
  const gce = Buffer.from([0x21, 0xf9, 4, 0, 4, 0, 0, 0]);
  const desc = Buffer.from([0x2c, 0, 0, 0, 0, ...u16(width), ...u16(height), 0, 4]);
  const frame = Buffer.concat([gce, desc, noiseImageData(width, height)]);
  return Buffer.concat([Buffer.from('GIF89a', 'latin1'), lsd, table, ...times(frames, frame), Buffer.from([0x3b])]);
}

const files = {
  '63 images of 4096 × 4096 without data on a 4096 × 4096 screen': () => gif(4096, 4096, times(63, image(4096, 4096))),
  '64 images of 4096 × 4096 without codes on a 1 × 1 screen': () => gif(1, 1, times(64, image(4096, 4096))),
  '64 empty images on a 4096 × 4096 screen': () => gif(4096, 4096, times(64, image(0, 0))),
  'a 16383 × 16383 screen and image without data': () => gif(16383, 16383, [image(16383, 16383)]),
  '1000 images of 1 × 1 on a 16383 × 16383 screen': () => gif(16383, 16383, times(1000, image(1, 1, tiny))),
  'an image of 65535 × 65535 on a 5 × 5 screen': () => gif(5, 5, [image(65535, 65535, tiny)]),
  '30 frames of 1920 × 1080 noise': () => noiseAnimation(30, 1920, 1080),
  '3000 frames of 480 × 270': () => gif(480, 270, times(3000, [0x21, 0xf9, 4, 0, 4, 0, 0, 0, ...image(480, 270, tiny)])),
};

module.exports = { files };
