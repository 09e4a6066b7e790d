'use strict';
// Run by summary.test.js with --expose-gc: a reader of a frame's index stream as JSON text, read
// after its Gif has let go of its frames and the collector has run. Prints one JSON line: the
// stream as the Frame had it, and as the reader reads it.

const [addonPath, file] = process.argv.slice(2);
const { Decoder, indexText, readIndexText } = require(addonPath);

let gif = Decoder.decodePath(file);
const want = gif.frames[1].indexStream;
const reader = indexText(gif, 1);
gif.frames = [];
// eslint-disable-next-line no-useless-assignment -- drops the last reference before the collections
gif = null;
for (let i = 0; i < 4; i += 1) globalThis.gc();
const piece = Buffer.alloc(1 << 16);
let text = '';
for (let n; (n = readIndexText(reader, piece)) > 0; ) text += piece.toString('latin1', 0, n);
console.log(JSON.stringify({ want, got: JSON.parse(`[${text}]`) }));
