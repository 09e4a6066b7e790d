// Type-checked by test/js/types.test.js: each line must be an error, or the check fails.
import { composeAsync, decodeAsync, decodeFramesAsync, type Gif } from 'gif-addon';

// @ts-expect-error input is bytes or a path
decodeAsync(42);
// @ts-expect-error maxPixels is a number
decodeAsync('x.gif', { maxPixels: '100' });
// @ts-expect-error signal is an AbortSignal
decodeAsync('x.gif', { signal: new AbortController() });
// @ts-expect-error decodeFramesAsync needs a Gif
decodeFramesAsync(Buffer.alloc(0));
// @ts-expect-error the result is a promise
const gif: Gif = decodeAsync('x.gif');
// @ts-expect-error composeAsync resolves to screens, not Buffers
const screens: Promise<Buffer[]> = composeAsync(gif);
export { screens };
