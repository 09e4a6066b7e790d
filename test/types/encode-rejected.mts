// Type-checked by test/js/types.test.js: each line must be an error, or the check fails.
import { encode, encodeAsync, type Gif } from 'gif-addon';

declare const gif: Gif;
// @ts-expect-error encode takes records, not bytes
encode(Buffer.alloc(0));
// @ts-expect-error a record needs its version
encode({ lsd: gif.lsd, frames: [] });
// @ts-expect-error the result is a promise
const bytes: Buffer = encodeAsync(gif);
// @ts-expect-error encode's options have no signal
encode(gif, { signal: new AbortController().signal });
export { bytes };
