// The ES module entry: the same objects as the CommonJS one (index.js).
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const pkg = require('./index.js');

export const { Decoder, Gif, Frame, compose, composeEach, playbackDelay } = pkg;
export const { decodeAsync, decodeFramesAsync, composeAsync, concurrency, isGifError, build } = pkg;
export const { encode, encodeAsync } = pkg;
export const { decodeStream, composeStream } = pkg;
export default pkg;
