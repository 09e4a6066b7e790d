'use strict';
// Decoding as the bytes arrive: decodeStream(source, options) gives the frames of a GIF read from
// any async iterable of Buffer or Uint8Array chunks (a Readable, a web ReadableStream, an async
// generator), and composeStream(source, options) the screens composeEach would give for it. Each
// is an async iterator over which `for await` loops, as events.on's and readline's are; the
// reading starts at the first next(). The source is read while the consumer asks for items: the
// next chunk is asked for while the one before is parsed and drawn on the thread pool, and no
// more than that one chunk is ever read ahead, so a slow consumer stops the reading. Leaving the loop (break, return, a
// throw), an abort of the signal, an error, or the trailer closes the source (its iterator's
// return(): a Readable is destroyed, a ReadableStream cancelled) and lets go of the native state
// at once.

const { gifError, invalidArg } = require('./errors.js');

const objectTag = Object.prototype.toString;

// The type of a refused chunk or source as its message names it: `typeof` for a primitive, else
// the object's tag ("ArrayBuffer", "Uint16Array", "Object"). A tag getter that throws names none.
function typeName(value) {
  if (value === null) return 'null';
  if (typeof value !== 'object' && typeof value !== 'function') return typeof value;
  try {
    return objectTag.call(value).slice(8, -1);
  } catch {
    return typeof value;
  }
}

/**
 * The async iterator of one stream: the items, and the file's fields as they become known.
 * `version`, `lsd` and `globalTable` are set (and `header` resolves to them) before the first
 * item is handed out; `loopCount` (the last loop block's count, or null), `extensions` (the
 * blocks after the last frame) and `stop` (null, or the stop record of a tolerant decode) are set
 * when the loop ends with the input's end.
 */
class GifStream {
  #items;

  constructor(start) {
    /** The header's fields: `{ version, lsd, globalTable }`, once read. */
    this.header = undefined;
    this.version = undefined;
    this.lsd = undefined;
    this.globalTable = undefined;
    this.loopCount = undefined;
    this.extensions = undefined;
    this.stop = undefined;
    let announce;
    let fail;
    this.header = new Promise((resolve, reject) => {
      announce = resolve;
      fail = reject;
    });
    this.header.catch(() => {}); // a loop that fails rejects there too; no one need await this
    this.#items = start(this, announce, fail);
  }

  next() {
    return this.#items.next();
  }

  return(value) {
    return this.#items.return(value);
  }

  throw(error) {
    return this.#items.throw(error);
  }

  [Symbol.asyncIterator]() {
    return this;
  }
}

const { readSignal, pixelLimit, strictOption, byteLimit, abortError } = require('./async.js').optionReaders;

// The options of a stream, those of decodeAsync, each checked (with its texts) before anything
// is read.
function readStreamOptions(options) {
  if (options === undefined || options === null) return { strict: true, maxBytes: Infinity };
  if (typeof options !== 'object') throw invalidArg(`options must be an object, got ${typeof options}`);
  const { signal, maxPixels, strict, maxBytes } = options;
  return {
    signal: signal === undefined ? undefined : readSignal(signal),
    maxPixels: pixelLimit(maxPixels),
    strict: strictOption(strict) ?? true,
    maxBytes: byteLimit(maxBytes) ?? Infinity,
  };
}

module.exports = function bindStream(addon) {
  const { streamOpen, streamStep, streamClose } = addon;

  // One step of the native stream on the thread pool: `input` a chunk, null for the end, or
  // undefined to go on with what was fed. Resolves to the events it completed.
  const step = (state, input) =>
    new Promise((resolve, reject) => {
      streamStep(state, input, (error, events) => (error ? reject(error) : resolve(events)));
    });

  // The chunk iterator of a source: anything with Symbol.asyncIterator (Readable, ReadableStream,
  // an async generator), or an iterable (an Array of chunks), as Readable.from takes them; a view
  // of bytes or a string, which iterate by element, and anything else are refused before
  // anything is read.
  function sourceIterator(call, source) {
    const refused = (options) =>
      invalidArg(`${call} expects an async iterable of Buffer or Uint8Array chunks, got ${typeName(source)}`, options);
    if (typeof source === 'string' || ArrayBuffer.isView(source)) throw refused();
    let method;
    let sync = false;
    try {
      method = source?.[Symbol.asyncIterator];
      if (method === undefined || method === null) {
        method = source?.[Symbol.iterator];
        sync = true;
      }
    } catch (cause) {
      throw refused({ cause });
    }
    if (typeof method !== 'function') throw refused();
    return () => {
      const iterator = Reflect.apply(method, source, []);
      if (iterator === null || (typeof iterator !== 'object' && typeof iterator !== 'function')) {
        throw invalidArg(`${call} expects an iterator from the source, got ${typeName(iterator)}`);
      }
      if (!sync) return iterator;
      return {
        next: () => Promise.resolve(iterator.next()),
        return: () => Promise.resolve(typeof iterator.return === 'function' ? iterator.return() : undefined),
      };
    };
  }

  // An iterator whose next() has not settled (an abort came first) is not waited for: an async
  // generator would run its return() only once that next() is answered.
  async function closeSource(iterator, waiting) {
    try {
      if (typeof iterator.return !== 'function') return;
      const closed = Promise.resolve(Reflect.apply(iterator.return, iterator, []));
      closed.catch(() => {});
      if (!waiting) await closed;
    } catch {
      // nothing more of it is read
    }
  }

  function open(call, mode, source, options) {
    const opened = sourceIterator(call, source);
    const { signal, maxPixels, strict, maxBytes } = readStreamOptions(options);
    return new GifStream((stream, announce, fail) =>
      run(stream, announce, fail, { call, mode, opened, signal, maxPixels, strict, maxBytes }));
  }

  async function* run(stream, announce, fail, { call, mode, opened, signal, maxPixels, strict, maxBytes }) {
    let iterator;
    let sourceDone = false;
    let pulling = 0; // the next() calls of the source not yet settled
    let state;
    // The abort as a promise that every wait races against; its listener is removed at the end.
    let onAbort;
    const aborted = signal
      ? new Promise((_, reject) => {
        onAbort = () => reject(abortError(signal.signal));
      })
      : undefined;
    aborted?.catch(() => {});
    const wait = (promise) => (aborted ? Promise.race([promise, aborted]) : promise);
    try {
      if (signal) {
        if (signal.aborted) throw abortError(signal.signal);
        try {
          Reflect.apply(signal.add, signal.signal, ['abort', onAbort, { once: true }]);
        } catch (cause) {
          throw invalidArg('options.signal must be an AbortSignal', { cause });
        }
      }
      iterator = opened();
      state = streamOpen(maxPixels, strict, maxBytes === Infinity ? undefined : maxBytes, mode === 'screens');
      let read = 0;
      let needInput = true;
      // composeStream: a screen is being drawn while the stream asks for more.
      let drawing = false;
      // The next chunk, asked for while the step before parses and draws (never more than one),
      // and whether it has come.
      let ahead;
      let aheadSettled = false;
      const pull = () => {
        pulling += 1;
        const pulled = Promise.resolve(iterator.next());
        pulled.then(() => (pulling -= 1), () => (pulling -= 1));
        return pulled;
      };
      for (;;) {
        let input;
        if (needInput && drawing && ahead !== undefined && !aheadSettled) {
          // The next chunk has not come: the screen being drawn goes out now, not with it.
          input = true;
        } else if (needInput && !sourceDone) {
          const pulled = ahead ?? pull();
          ahead = undefined;
          const got = await wait(pulled);
          if (got.done) {
            sourceDone = true;
            input = null;
          } else {
            input = got.value;
            if (!(input instanceof Uint8Array)) {
              throw invalidArg(`${call} expects Buffer or Uint8Array chunks, got ${typeName(input)}`);
            }
            read += input.byteLength;
            if (read > maxBytes) {
              throw gifError('GenericFailure', 'limit', `Input holds more than the limit of ${maxBytes} bytes`);
            }
            ahead = pull();
            aheadSettled = false;
            // an error or abort may leave it unread
            ahead.then(() => (aheadSettled = true), () => (aheadSettled = true));
          }
        }
        needInput = false;
        drawing = false;
        const events = await wait(step(state, input));
        for (const event of events) {
          switch (event.type) {
            case 'header': {
              const { version, lsd, globalTable } = event;
              stream.version = version;
              stream.lsd = lsd;
              stream.globalTable = globalTable;
              announce({ version, lsd, globalTable });
              break;
            }
            case 'item':
              yield event.value;
              break;
            case 'more':
              needInput = true;
              drawing = event.drawing;
              break;
            case 'end':
              stream.loopCount = event.loopCount;
              stream.extensions = event.extensions;
              stream.stop = event.stop;
              return;
          }
        }
      }
    } catch (error) {
      fail(error);
      throw error;
    } finally {
      if (signal) {
        try {
          Reflect.apply(signal.remove, signal.signal, ['abort', onAbort]);
        } catch {
          // the signal keeps a listener that does nothing
        }
      }
      if (state !== undefined) streamClose(state);
      if (iterator !== undefined && !sourceDone) await closeSource(iterator, pulling > 0);
    }
  }

  /**
   * The frames of the GIF that `source` (an async iterable of Buffer or Uint8Array chunks)
   * holds, as Frame instances in file order, each given out as soon as its image's data is
   * complete (a control block without an image once the next block shows it has none).
   */
  function decodeStream(source, options = undefined) {
    return open('decodeStream', 'frames', source, options);
  }

  /** The screens composeEach gives, for the GIF that `source` holds, as its frames arrive. */
  function composeStream(source, options = undefined) {
    return open('composeStream', 'screens', source, options);
  }

  return { decodeStream, composeStream };
};
