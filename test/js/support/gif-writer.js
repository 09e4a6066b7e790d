'use strict';
// A minimal GIF89a writer for tests: global and local tables, graphic control blocks, offsets,
// interlacing. The LZW stream is left uncompressed (a clear code before the code table would
// widen the codes), which every decoder must read and keeps this writer short.

function packTable(table) {
  // A table's size is stored as a power of two (2..256): pad with black.
  let bits = 1;
  while (1 << bits < table.length) bits += 1;
  const bytes = Buffer.alloc(3 << bits);
  table.forEach(([r, g, b], i) => bytes.set([r, g, b], i * 3));
  return { bytes, sizeField: bits - 1 };
}

function subBlocks(data) {
  const parts = [];
  for (let i = 0; i < data.length; i += 255) {
    const chunk = data.subarray(i, i + 255);
    parts.push(Buffer.from([chunk.length]), chunk);
  }
  parts.push(Buffer.from([0]));
  return Buffer.concat(parts);
}

function lzwUncompressed(indices, minCodeSize) {
  const clear = 1 << minCodeSize;
  const width = minCodeSize + 1;
  const perRun = clear - 2; // codes read before the decoder's table reaches 2^width
  const codes = [clear];
  indices.forEach((index, i) => {
    if (i > 0 && i % perRun === 0) codes.push(clear);
    codes.push(index);
  });
  codes.push(clear + 1);
  const out = [];
  let acc = 0;
  let nbits = 0;
  for (const code of codes) {
    acc |= code << nbits;
    nbits += width;
    while (nbits >= 8) {
      out.push(acc & 0xff);
      acc >>>= 8;
      nbits -= 8;
    }
  }
  if (nbits > 0) out.push(acc & 0xff);
  return Buffer.from(out);
}

// Stored row order of an interlaced image: passes starting at 0, 4, 2, 1 with steps 8, 8, 4, 2.
function interlaceRows(indices, width, height) {
  const rows = [];
  for (const [start, step] of [[0, 8], [4, 8], [2, 4], [1, 2]]) {
    for (let y = start; y < height; y += step) rows.push(indices.slice(y * width, (y + 1) * width));
  }
  return rows.flat();
}

/**
 * @param {object} gif
 * @param {number} gif.width logical screen
 * @param {number} gif.height
 * @param {number[][]} [gif.globalTable] [[r, g, b], ...]
 * @param {number} [gif.background] background colour index
 * @param {object[]} gif.frames { left, top, width, height, indices, localTable, interlace,
 *   disposal, delay, transparent (index) }; a frame with `gce: false` gets no control block, one
 *   with `image: false` only its control block (8 bytes: the decoder opens a frame for it);
 *   `extensions`, whole extension blocks (Buffers from 0x21 on), go before its control block
 * @param {Buffer[]} [gif.extensions] whole extension blocks before the trailer
 * @returns {Buffer}
 */
function writeGif({ width, height, globalTable, background = 0, frames, extensions = [] }) {
  const parts = [Buffer.from('GIF89a', 'latin1')];
  const lsd = Buffer.alloc(7);
  lsd.writeUInt16LE(width, 0);
  lsd.writeUInt16LE(height, 2);
  let global;
  if (globalTable) {
    global = packTable(globalTable);
    lsd[4] = 0x80 | (7 << 4) | global.sizeField;
  }
  lsd[5] = background;
  parts.push(lsd);
  if (global) parts.push(global.bytes);

  for (const f of frames) {
    const fw = f.width ?? width;
    const fh = f.height ?? height;
    parts.push(...(f.extensions ?? []));
    if (f.gce !== false) {
      const transparent = f.transparent ?? -1;
      const packed = ((f.disposal ?? 0) << 2) | (transparent >= 0 ? 1 : 0);
      const gce = Buffer.from([0x21, 0xf9, 4, packed, 0, 0, Math.max(0, transparent), 0]);
      gce.writeUInt16LE(f.delay ?? 0, 4);
      parts.push(gce);
    }
    if (f.image === false) continue;
    const desc = Buffer.alloc(10);
    desc[0] = 0x2c;
    desc.writeUInt16LE(f.left ?? 0, 1);
    desc.writeUInt16LE(f.top ?? 0, 3);
    desc.writeUInt16LE(fw, 5);
    desc.writeUInt16LE(fh, 7);
    let local;
    if (f.localTable) {
      local = packTable(f.localTable);
      desc[9] = 0x80 | local.sizeField;
    }
    if (f.interlace) desc[9] |= 0x40;
    parts.push(desc);
    if (local) parts.push(local.bytes);

    const indices = f.indices ?? new Array(fw * fh).fill(f.fill ?? 0);
    if (indices.length !== fw * fh) throw new Error(`frame needs ${fw * fh} indices, got ${indices.length}`);
    const tableLength = (f.localTable ?? globalTable ?? []).length;
    let minCodeSize = 2;
    while (1 << minCodeSize < tableLength) minCodeSize += 1;
    const stored = f.interlace ? interlaceRows(indices, fw, fh) : indices;
    parts.push(Buffer.from([minCodeSize]), subBlocks(lzwUncompressed(stored, minCodeSize)));
  }
  parts.push(...extensions, Buffer.from([0x3b]));
  return Buffer.concat(parts);
}

module.exports = { writeGif, subBlocks };
