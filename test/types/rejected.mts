// Type-checked by test/js/types.test.js: each line must be an error, or the check fails.
import { build, compose, concurrency, playbackDelay } from 'gif-addon';

// @ts-expect-error compose needs a Gif
compose(Buffer.alloc(0));
// @ts-expect-error a screen's data is a Buffer
const data: string = compose({} as never)[0].data;
// @ts-expect-error delayTime is a number
playbackDelay('1');
// @ts-expect-error the budget of threads is a number
concurrency('4');
// @ts-expect-error a build is native or wasm
const kind: boolean = build.type === 'gyp';
// @ts-expect-error build is read-only
build.source = 'local';
export { data, kind };
