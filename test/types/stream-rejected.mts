// Type-checked by test/js/types.test.js: what the types of the streams refuse.
import { composeStream, decodeStream } from 'gif-addon';

// @ts-expect-error a Buffer is a chunk, not a source
decodeStream(Buffer.alloc(0));
// @ts-expect-error the chunks are bytes
decodeStream(['GIF89a']);
// @ts-expect-error strict is a boolean
composeStream([Buffer.alloc(0)], { strict: 'no' });
