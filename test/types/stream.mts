// Type-checked by test/js/types.test.js: the streams as an ES module user sees them.
import fs from 'node:fs';
import { composeStream, decodeStream, type ComposedFrame, type Frame, type GifStream, type StreamOptions } from 'gif-addon';

const options: StreamOptions = { signal: AbortSignal.timeout(1000), maxPixels: 1 << 20, strict: false, maxBytes: 1 << 30 };
const screens: GifStream<ComposedFrame> = composeStream(fs.createReadStream('x.gif'), options);
for await (const screen of screens) void screen.data.length;
const loop: number | null | undefined = screens.loopCount;
const offset: number | undefined = screens.stop?.offset;
async function* chunks() {
  yield new Uint8Array(0);
}
const frames = decodeStream(chunks());
const header = await frames.header;
const width: number = header.lsd.width;
const first: IteratorResult<Frame> = await frames.next();
decodeStream([Buffer.alloc(0)]);
export { loop, offset, width, first };
