// Type-checked by test/js/types.test.js: the package as a CommonJS TypeScript user sees it.
import gifAddon = require('gif-addon');

const gif: gifAddon.Gif = gifAddon.Decoder.decodePath('x.gif');
const frames: gifAddon.Frame[] = gif.frames;
const pixels: Buffer = frames[0].decode();
const screens: gifAddon.ComposedFrame[] = gifAddon.compose(gif);
const first: { data: Buffer; width: number; height: number; delay: number; delayTime: number; index: number } = screens[0];
for (const s of gifAddon.composeEach(gif)) s.data.readUInt32LE(0);
const ms: number = gifAddon.playbackDelay(frames[0].gcd.delayTime);
const limit: gifAddon.PixelOptions = { maxPixels: 4096 * 4096 };
const limited: gifAddon.Gif = gifAddon.Decoder.decodeBuffer(Buffer.alloc(0), limit);
const bytes: Uint8Array = limited.frames[0].indexBytes(limit);
const all: Buffer[] = gifAddon.Decoder.decodePath('x.gif', {}).decodeFrames({ maxPixels: Infinity });
const drawn: gifAddon.ComposedFrame[] = gifAddon.compose(gif, limit);
for (const s of gifAddon.composeEach(gif, limit)) s.data.readUInt32LE(0);
const one: Buffer = frames[0].decode(limit);
const shown: gifAddon.GifJSON = gif.toJSON();
const hasImage: boolean = frames[0].hasImage && shown.frames[0].hasImage;
const blocks: gifAddon.ExtensionBlock[] = [...frames[0].extensions, ...gif.extensions, ...shown.extensions];
frames[0].extensions = [{ label: 0xfe, data: Buffer.from('a comment') }, { label: 2, data: new Uint8Array(1) }];
gif.extensions = blocks;
export { pixels, first, ms, bytes, all, drawn, one, hasImage };
