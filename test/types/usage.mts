// Type-checked by test/js/types.test.js: the package as an ES module TypeScript user sees it.
import pkg, { Decoder, build, compose, composeEach, concurrency, playbackDelay, type Build, type ComposedFrame, type GifError } from 'gif-addon';

const gif = Decoder.decodeBuffer(new Uint8Array(0));
const screens: ComposedFrame[] = compose(gif);
const lazy: Iterable<ComposedFrame> = composeEach(gif);
const same: typeof compose = pkg.compose;
const width: number = screens[0].width + gif.lsd.width;
const delay: number = playbackDelay(1);
const threads: number = concurrency(concurrency());
const loaded: Build = build;
const wasm: boolean = loaded.type === 'wasm' && build.target === 'wasm32-wasi' && pkg.build.source !== 'path';
// compose takes anything with a Gif's lsd and frames.
compose({ lsd: gif.lsd, frames: gif.frames });
try {
  Decoder.decodePath('x.gif');
} catch (e) {
  const code: string = (e as GifError).code;
  void code;
}
export { lazy, same, width, delay, threads, wasm };
