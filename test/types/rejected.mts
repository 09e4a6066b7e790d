// Type-checked by test/js/types.test.js: each line must be an error, or the check fails.
import { Decoder, compose, concurrency, playbackDelay } from 'gif-addon';

// @ts-expect-error compose needs a Gif
compose(Buffer.alloc(0));
// @ts-expect-error a screen's data is a Buffer
const data: string = compose({} as never)[0].data;
// @ts-expect-error delayTime is a number
playbackDelay('1');
// @ts-expect-error the budget of threads is a number
concurrency('4');
// @ts-expect-error hasImage is read-only
Decoder.decodePath('x.gif').frames[0].hasImage = true;
// @ts-expect-error toJSON gives a stream by its length, not its indices
const indices: number[] = Decoder.decodePath('x.gif').frames[0].toJSON().indexStream;
export { data, indices };
