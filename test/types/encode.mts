// Type-checked by test/js/types.test.js: encode and encodeAsync as an ES module user sees them.
import pkg, { encode, encodeAsync, type FrameRecord, type Gif, type GifRecord } from 'gif-addon';

declare const gif: Gif;
const fromGif: Buffer = encode(gif);
const frame: FrameRecord = {
  gcd: { disposalMethod: 0, userInputFlag: false, transparentColorFlag: false, delayTime: 5, transparentColorIndex: 0 },
  im: { left: 0, top: 0, width: 1, height: 1, interlaceFlag: false, sortFlag: false },
  colorTable: null,
  indexStream: new Uint8Array(1),
  extensions: [{ label: 0xfe, data: Buffer.from('made here') }],
};
const record: GifRecord = {
  version: '89a',
  lsd: gif.lsd,
  globalTable: gif.globalTable,
  loopCount: null,
  frames: [frame, ...gif.frames, { ...frame, indexStream: [0], hasImage: false }],
};
const fromRecord: Buffer = encode(record, { maxPixels: Infinity });
const later: Buffer = await encodeAsync(record, { signal: AbortSignal.timeout(1000) });
const same: typeof encode = pkg.encode;
export { fromGif, fromRecord, later, same };
