// Type-checked by test/js/types.test.js: the asynchronous calls as an ES module user sees them.
import pkg, { composeAsync, decodeAsync, decodeFramesAsync, type AbortError, type AsyncOptions, type ComposedFrame, type Gif } from 'gif-addon';

const controller = new AbortController();
const options: AsyncOptions = { signal: controller.signal, maxPixels: 4096 * 4096 };
const fromPath: Promise<Gif> = decodeAsync('x.gif');
const gif: Gif = await decodeAsync(Buffer.alloc(0), options);
await decodeAsync(new Uint8Array(0), { maxPixels: Infinity });
const frames: Buffer[] = await decodeFramesAsync(gif, { signal: AbortSignal.timeout(1000) });
const screens: ComposedFrame[] = await composeAsync(gif);
const same: typeof decodeAsync = pkg.decodeAsync;
try {
  await decodeAsync('x.gif', { signal: controller.signal });
} catch (e) {
  const abort = e as AbortError;
  const name: 'AbortError' = abort.name;
  const code: 'ABORT_ERR' = abort.code;
  void [name, code, abort.cause];
}
export { fromPath, frames, screens, same };
