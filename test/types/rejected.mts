// Type-checked by test/js/types.test.js: each line must be an error, or the check fails.
import { build, compose, concurrency, decodeAsync, isGifError, playbackDelay, Decoder } from 'gif-addon';

// @ts-expect-error compose needs a Gif
compose(Buffer.alloc(0));
// @ts-expect-error a screen's data is a Buffer
const data: string = compose({} as never)[0].data;
// @ts-expect-error delayTime is a number
playbackDelay('1');
// @ts-expect-error the budget of threads is a number
concurrency('4');
// @ts-expect-error a kind is one of the closed list
const kind: 'parse' = (null as unknown as import('gif-addon').GifError).kind;
// @ts-expect-error decodeAsync takes bytes, a path or a URL
void decodeAsync(5);
const unknownValue: unknown = null;
// @ts-expect-error without the guard, an unknown value has no kind
void unknownValue.kind;
if (isGifError(unknownValue)) void unknownValue.kind;
// @ts-expect-error maxPixels is a number
compose({} as never, { maxPixels: '100' });
// @ts-expect-error indexBytes gives a Uint8Array, not an array of numbers
const indices: number[] = Decoder.decodePath('x.gif').frames[0].indexBytes();
// @ts-expect-error hasImage is read-only
Decoder.decodePath('x.gif').frames[0].hasImage = true;
// @ts-expect-error toJSON gives a stream by its length, not its indices
const lengths: number[] = Decoder.decodePath('x.gif').frames[0].toJSON().indexStream;
// @ts-expect-error a build is native or wasm
const buildKind: boolean = build.type === 'gyp';
// @ts-expect-error build is read-only
build.source = 'local';
// @ts-expect-error an extension block's data is bytes, not text
Decoder.decodePath('x.gif').frames[0].extensions = [{ label: 0xfe, data: 'a comment' }];
export { data, kind, indices, lengths, buildKind };
