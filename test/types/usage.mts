// Type-checked by test/js/types.test.js: the package as an ES module TypeScript user sees it.
import pkg, {
  Decoder, build, compose, composeEach, concurrency, isGifError, playbackDelay, type Build, type ComposedFrame, type ErrorKind, type GifError,
  type GifJSON, type FrameJSON,
} from 'gif-addon';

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
try {
  Decoder.decodePath('x.gif');
} catch (e: unknown) {
  // The guard narrows: a kind, and a file error's fields.
  if (isGifError(e)) {
    const kind: ErrorKind = e.kind;
    const errno: number | undefined = e.errno;
    const syscall: string | undefined = e.syscall;
    const file: string | undefined = e.path;
    void [kind, errno, syscall, file];
  }
}
// What prints a record: toJSON's plain data, a stream by its length.
const json: GifJSON = gif.toJSON();
const frameJson: FrameJSON = json.frames[0];
const streamLength: number = frameJson.indexStream.length + gif.frames[0].toJSON().indexStream.length;
const drawn: boolean = gif.frames[0].hasImage && frameJson.hasImage;
export { lazy, same, width, delay, threads, streamLength, drawn, wasm };
