/// <reference types="node" />
import type { ComposedFrame } from './lib/compose';

/** The logical screen descriptor of a GIF file. */
export interface LogicalScreenDescriptor {
  width: number;
  height: number;
  /** A global colour table follows the descriptor. */
  globalColorFlag: boolean;
  /** 0 to 7. */
  colorResolution: number;
  sortedFlag: boolean;
  /** 0 to 7: a global table holds 2 ** (globalColorSize + 1) entries. */
  globalColorSize: number;
  backgroundColorIndex: number;
  /** The raw byte of the file. */
  pixelAspectRatio: number;
}

/** The image descriptor of one frame. */
export interface ImageDescriptor {
  left: number;
  top: number;
  width: number;
  height: number;
  interlaceFlag: boolean;
  sortFlag: boolean;
}

/** The graphic control extension that introduced a frame (all zero and false when none did). */
export interface GraphicsControlExtension {
  /** 0 to 7. */
  disposalMethod: number;
  userInputFlag: boolean;
  transparentColorFlag: boolean;
  /** In hundredths of a second. */
  delayTime: number;
  transparentColorIndex: number;
}

/**
 * An extension block other than a graphic control extension and the loop block: a comment
 * (label 0xFE), an application block (0xFF: XMP, ICC profiles, ...), plain text (0x01), or an
 * unknown label. The records keep each one byte for byte as the file held it, so a record that is
 * not assigned new blocks is written back unchanged.
 */
export interface ExtensionBlock {
  /** The byte after 0x21: 0 to 255, never 0xF9. */
  label: number;
  /**
   * The payloads of the block's sub-blocks joined: an application block's starts with its
   * identifier and code (11 bytes, "XMP DataXMP", "ICCRGBG1012", ...), a plain-text block's with
   * its 12-byte text grid. Read as a new Buffer. Assigned, it is cut into sub-blocks of 255
   * bytes, those first 11 or 12 bytes in one of their own: so XMP, whose packet lies in the file
   * unsplit, reads back as the same `data` but is no longer laid out as XMP readers scan for it.
   */
  data: Buffer | Uint8Array;
}

/** One colour-table entry; each component 0 to 255 as decoded. */
export interface Color {
  red: number;
  green: number;
  blue: number;
}

/**
 * What went wrong, for a program to act on: a closed list, one kind for every message.
 * - `'signature'`: the input is not a GIF (its first bytes are not "GIF");
 * - `'truncated'`: the input ends before a field the structure needs (an empty input among them);
 * - `'corrupt'`: a field's bytes are present but unusable (text that is not UTF-8);
 * - `'limit'`: the input or the call asks for more than the caller allows (`maxPixels`) or than
 *   one Buffer, Array or file may hold;
 * - `'memory'`: an allocation failed ("out of memory"), or the engine could not make a value;
 * - `'io'`: a file could not be read (`errno`, `syscall` and `path` say why);
 * - `'argument'`: the caller passed a value that cannot be used;
 * - `'abort'`: the call's signal aborted it (the `AbortError`).
 */
export type ErrorKind = 'signature' | 'truncated' | 'corrupt' | 'limit' | 'memory' | 'io' | 'argument' | 'abort';

/**
 * The error every failure throws or rejects with: a plain `Error` whose `code` names the
 * Node-API status of the failure (`"GenericFailure"` for a file that is refused or cannot be
 * read, `"InvalidArg"`, `"NumberExpected"`, `"StringExpected"`, ...), whose `kind` says what went
 * wrong, and whose `message` says it for a person. A file that cannot be read adds the fields of
 * Node's own `fs` errors. An exception thrown by script that the addon ran (a throwing getter of
 * an assigned object), and Node's own errors, reach the caller unchanged instead, without a
 * `kind`: tell them apart with `isGifError`.
 */
export interface GifError extends Error {
  code: ErrorCode | 'ABORT_ERR';
  kind: ErrorKind;
  /** A file error's system error number, negative as Node's (-2 for ENOENT). */
  errno?: number;
  /** A file error's failed call: `'open'` (a missing file), `'read'` (a directory). */
  syscall?: string;
  /** The path of a file that could not be read, as given. */
  path?: string;
}

/**
 * Whether `value` is an error that this package made (any loaded copy of it): its `code` and
 * `kind` can then be relied on. It reads a mark that the addon sets on each such error (a
 * Node-API type tag), which only the package sets: an error of the caller's own, or of Node, with
 * the same fields is not one.
 */
export declare function isGifError(value: unknown): value is GifError;

export type ErrorCode =
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/**
 * One image of a GIF with its control data. Every property read returns a new copy, and every
 * assignment replaces the field as a whole (or throws and changes nothing).
 * Instances come only from `Gif.frames`; `new Frame()` throws.
 */
export declare class Frame {
  private constructor();
  gcd: GraphicsControlExtension;
  im: ImageDescriptor;
  /** The frame's local colour table, or a copy of the global one. */
  colorTable: Color[];
  /** One colour index (0 to 255) per pixel, rows top to bottom, already de-interlaced. */
  indexStream: number[];
  /**
   * Renders the frame's own pixels: red, green, blue, alpha for each entry of `indexStream`
   * (4 bytes each, no header). Indices past the colour table are transparent black; the
   * transparent index, when its flag is set, has alpha 0. Given options, a frame of more than
   * `maxPixels` pixels is refused before anything is made ("Frame of W × H pixels exceeds …").
   */
  decode(options?: PixelOptions): Buffer;
  /**
   * The values of `indexStream` as a new `Uint8Array` of memory the engine owns, made many
   * times faster than the array and for streams of any length (`indexStream` refuses more
   * than 33554432 elements). Its `ArrayBuffer` holds 16 bytes more past the view. Given
   * options, refused as `decode(options)` refuses.
   */
  indexBytes(options?: PixelOptions): Uint8Array;
  /**
   * Whether an image descriptor of the file filled this record (an image of 0 x 0 included).
   * False for a graphic control extension that no image followed: compose draws no screen for
   * it. Read-only: an assignment throws in strict code.
   */
  readonly hasImage: boolean;
  /**
   * The extension blocks read since the previous record's control block or image, up to this
   * frame's image (for a frame without image, up to its control block), in file order; reads give `data` as
   * Buffers. Assign `null` or an array: refused with `InvalidArg` naming the element and the field
   * are labels outside 0 to 255 or of 0xF9, `data` that is not a Uint8Array, an empty application
   * or plain-text block, an application identifier that is not UTF-8, and a loop block
   * (NETSCAPE2.0 or ANIMEXTS1.0 whose data goes on with 1: `gif.loopCount` holds it).
   */
  extensions: ExtensionBlock[];
  /** The fields as plain data, the index stream by its length only (nothing is decoded). */
  toJSON(): FrameJSON;
}

/** What `JSON.stringify(frame)` gives: `Frame.toJSON()`. */
export interface FrameJSON {
  gcd: GraphicsControlExtension;
  im: ImageDescriptor;
  colorTable: Color[];
  /** The stream summarised: its number of indices. */
  indexStream: { length: number };
  hasImage: boolean;
  extensions: ExtensionBlock[];
}

/** What `JSON.stringify(gif)` gives: `Gif.toJSON()`, each frame as its `toJSON()`. */
export interface GifJSON {
  version: string;
  lsd: LogicalScreenDescriptor;
  globalTable: Color[];
  frames: FrameJSON[];
  loopCount: number | null;
  extensions: ExtensionBlock[];
  stop: StopRecord | null;
}

/**
 * Where a tolerant decode (`strict: false`) stopped before the file's end: the byte offset where
 * the input ran out, and the `message` and `kind` of the error that the strict decode throws
 * there.
 */
export interface StopRecord {
  offset: number;
  reason: string;
  kind: Exclude<ErrorKind, 'abort'>;
}

/** A decoded GIF file. Instances come only from `Decoder`; `new Gif()` throws. */
export declare class Gif {
  private constructor();
  /** The three characters after "GIF" in the header, such as "89a". */
  version: string;
  lsd: LogicalScreenDescriptor;
  /** Empty when the file has no global table. */
  globalTable: Color[];
  /**
   * Each read makes new `Frame` instances that own copies. An assignment takes an array of
   * `Frame` instances and stores a copy of each.
   */
  frames: Frame[];
  /**
   * The loop count of the file's last NETSCAPE2.0 or ANIMEXTS1.0 block, as stored: 0 plays for
   * ever, N repeats N times after the first play; `null` when the file has none. Assign `null`
   * or an integer from 0 to 65535.
   */
  loopCount: number | null;
  /** The extension blocks after the last control block or image, before the trailer; as `Frame.extensions`. */
  extensions: ExtensionBlock[];
  /**
   * `null` for a complete file; after a tolerant decode (`strict: false`) of one that ended
   * early, where and why it stopped. Assign `null` or a `StopRecord`.
   */
  stop: StopRecord | null;
  /**
   * `decode()` of every frame, in order. Given options, refused before anything is made when
   * an image has more than `maxPixels` pixels, or all of them together do ("Frames of this
   * file hold N pixels, more than the limit of L").
   */
  decodeFrames(options?: PixelOptions): Buffer[];
  /** The fields as plain data, each frame as its `toJSON()`: no image is decoded. */
  toJSON(): GifJSON;
}

/** Entry points. `new Decoder()` throws. */
export declare class Decoder {
  private constructor();
  /**
   * Decodes the complete bytes of a GIF file. They are read where they lie, during the call; what
   * the `Gif` needs of them (each image's compressed data) is copied before it returns, so
   * changing the Buffer afterwards changes nothing. Given options, the logical screen and each
   * image are checked against `maxPixels` as `decodeAsync` checks them.
   */
  static decodeBuffer(buffer: Buffer | Uint8Array, options?: InputOptions): Gif;
  /** Reads the file at `path` (relative to the working directory) and decodes it; options as `decodeBuffer`'s. */
  static decodePath(path: string, options?: InputOptions): Gif;
}

export { compose, composeEach, playbackDelay, ComposedFrame, Composable } from './lib/compose';

/**
 * The options every decoding and compositing call takes as its last argument. Only a non-null
 * object that is not a function is read as options: a synchronous call given anything else, or
 * nothing, has no pixel limit, as before options existed.
 */
export interface PixelOptions {
  /**
   * The most pixels (width × height) that the call may make, counted before anything is
   * allocated: `decodeAsync` and the decodes the logical screen and each image, `decodeFrames`
   * all the images together, `compose` all its screens together, `composeEach` one screen, a
   * frame's `decode` and `indexBytes` the frame. More is refused (`GenericFailure`, kind
   * `'limit'`). Default 268402689 (16383 × 16383); `Infinity` lifts the limit; a fraction
   * limits as its integer part; anything but a positive number is refused with `InvalidArg`.
   */
  maxPixels?: number;
}

/** The options of the calls that take input: `decodeBuffer`, `decodePath`, `decodeAsync`. */
export interface InputOptions extends PixelOptions {
  /**
   * `true` (the default): an input that ends early, or an application extension whose
   * identifier is no UTF-8, throws. `false`: tolerant decoding, which keeps what arrived and
   * records where it stopped in `gif.stop`. Anything but a boolean is refused with `InvalidArg`.
   */
  strict?: boolean;
  /**
   * The most bytes the input may hold, checked before it is read whole (a file's size, then the
   * bytes read). More is refused (`GenericFailure`, kind `'limit'`, "Input holds more than the
   * limit of N bytes"). Default `Infinity`; anything but a positive integer or `Infinity` is
   * refused with `InvalidArg`.
   */
  maxBytes?: number;
}

/** Options of the asynchronous calls. */
export interface AsyncOptions extends PixelOptions {
  /**
   * Aborts the call: its promise rejects at once with an `AbortError`. Work still queued is
   * cancelled; work already running on the thread pool finishes and its result is dropped.
   */
  signal?: AbortSignal;
}

/** The rejection of an aborted call, as Node's own promise APIs (`fs.promises`, `timers/promises`) give it. */
export interface AbortError extends GifError {
  name: 'AbortError';
  code: 'ABORT_ERR';
  kind: 'abort';
  /** The signal's `reason`. */
  cause: unknown;
}

/**
 * `Decoder.decodeBuffer` (a `Buffer`, a `Uint8Array` or another view of bytes, or an
 * `ArrayBuffer`, viewed whole) or `Decoder.decodePath` (a path string, or a `file:` URL) on the
 * thread pool. Failures reject with the errors those throw; a wrong input is refused with
 * `InvalidArg` in words of its own ("decodeAsync expects a Buffer, …, got number"). The pool reads a copy of a
 * Buffer's bytes, made on the JavaScript thread: up to 1 MiB before the call returns, a larger
 * input 1 MiB a turn of the event loop from the next turn on. An input detached or shortened
 * before its copy is done rejects with `InvalidArg`; bytes changed before then may or may not
 * reach the decode. A path's file is read on the pool.
 */
export declare function decodeAsync(
  input: Buffer | Uint8Array | ArrayBufferView | ArrayBuffer | string | URL,
  options?: AsyncOptions & InputOptions,
): Promise<Gif>;

/**
 * The bytes of `gif.decodeFrames()`, rendered on the thread pool from the frames as they are when
 * it is called (later assignments do not reach it), with the same refusals. Each Buffer is a view
 * into a block shared with the call's other frames (up to 256 MiB): a kept frame keeps its block.
 */
export declare function decodeFramesAsync(gif: Gif, options?: AsyncOptions): Promise<Buffer[]>;

/** `compose(gif)`, its frames rendered on the thread pool from the records as they are when it is called. */
export declare function composeAsync(gif: Gif, options?: AsyncOptions): Promise<ComposedFrame[]>;

/**
 * The most threads the decoding and compositing calls run on at once in this process, the calling
 * threads included, shared by every call of every worker thread. A call takes what is free when it
 * begins and never waits for more; one that finds nothing free runs on its own thread. Given `n`, a
 * whole number from 1 to 256, sets it first: calls that begin afterwards take from the new budget.
 * Returns the budget in force. Default: `GIF_ADDON_THREADS` when the environment sets it to such a
 * number, else the processors the process may run on, at most 8. Throws `NumberExpected` for
 * anything but a number, `InvalidArg` for any other number.
 */
export declare function concurrency(n?: number): number;

/** Which build of the addon this process loaded (see the README's "Targets"). */
export interface Build {
  /** A native Node-API binary, or the WebAssembly build. */
  readonly type: 'native' | 'wasm';
  /** `<platform>-<arch>` of the native binary, or `'wasm32-wasi'`. */
  readonly target: 'linux-x64' | 'linux-arm64' | 'win32-x64' | 'wasm32-wasi' | (string & {});
  /**
   * `'local'`: a build in the package's `build/` folder (a checkout, or `gif-addon-build`);
   * `'prebuilt'`: a binary the package ships; `'path'`: the file that `GIF_ADDON_PATH` names.
   */
  readonly source: 'local' | 'prebuilt' | 'path';
}

/** The build that serves this process's calls, frozen. */
export declare const build: Build;

// ---- writing GIF files ----------------------------------------------------------------------

/** An extension block as `encode` takes it: its label, and its sub-blocks' payload joined. */
export interface ExtensionData {
  /** 0 to 255: 0xFE a comment, 0xFF an application extension, 0x01 plain text. */
  label: number;
  /** The payload, written in sub-blocks of up to 255 bytes. */
  data: Uint8Array;
}

/** A frame as `encode` takes it when it is not a `Frame` of this package. */
export interface FrameRecord {
  gcd: GraphicsControlExtension;
  /** Not read when `hasImage` is false. */
  im: ImageDescriptor;
  /** Null, missing or empty: no local table (the frame uses the global one). Not read without image. */
  colorTable?: Color[] | null;
  /** `im.width × im.height` indices, 0 to 255, in display order. Not read without image. */
  indexStream: ArrayLike<number> | Uint8Array;
  /** Default true. False writes the frame's graphic control extension alone. */
  hasImage?: boolean;
  /** Blocks written just before the frame's graphic control extension (or its descriptor). */
  extensions?: ExtensionData[] | null;
}

/** A Gif as `encode` takes it when it is not a `Gif` of this package. */
export interface GifRecord {
  /** Exactly 3 bytes of UTF-8, written after "GIF": "89a", "87a". */
  version: string;
  lsd: LogicalScreenDescriptor;
  /** Null, missing or empty: none (the screen descriptor's flag 0, its size bits as given). */
  globalTable?: Color[] | null;
  /** An integer 0 to 65535 writes a NETSCAPE2.0 loop block; null or missing writes none. */
  loopCount?: number | null;
  frames: Array<Frame | FrameRecord>;
  /** Blocks written just before the trailer. */
  extensions?: ExtensionData[] | null;
}

/**
 * The bytes of a GIF file that decodes to `gif`'s records: version, screen, tables, every frame's
 * control data, descriptor, table, index stream and `hasImage`, and the loop count. Fields the
 * format cannot hold are refused before anything is written, with `InvalidArg` (kind
 * `'argument'`) naming the frame and the field ("Frame 3: gcd.delayTime 70000 does not fit in 16
 * bits"). A frame decoded from a file whose `im` still has the width, height and interlace flag
 * its codes were read with is written with those codes as read. `maxPixels` as the synchronous
 * calls read it: no limit without options.
 */
export declare function encode(gif: Gif | GifRecord, options?: PixelOptions): Buffer;

/**
 * `encode(gif)` with the file written on the thread pool, from the records as they are when it is
 * called; refusals of fields throw at once. The file is written in native memory that becomes the
 * Buffer (an engine-owned copy, 4 MiB a turn of the event loop, where the host refuses external
 * Buffers). `maxPixels` defaults to 16383 × 16383, as for the other asynchronous calls.
 */
export declare function encodeAsync(gif: Gif | GifRecord, options?: AsyncOptions): Promise<Buffer>;

// ---- streams: decodeStream and composeStream ----

/** A chunk a stream takes: a `Buffer` or another `Uint8Array`. */
export type StreamChunk = Buffer | Uint8Array;

/**
 * Where a stream's chunks come from: a `Readable` (`fs.createReadStream`), a web `ReadableStream`,
 * an async generator, or an iterable of chunks (an Array).
 */
export type StreamSource = AsyncIterable<StreamChunk> | Iterable<StreamChunk>;

/** The options of `decodeStream` and `composeStream`: those of `decodeAsync`. */
export interface StreamOptions extends InputOptions {
  /**
   * Aborts the stream: the pending `next()` rejects with an `AbortError`, the source is closed
   * (its iterator's `return()`) and the native state freed.
   */
  signal?: AbortSignal;
}

/** The file's fields that a stream reads before its first item. */
export interface StreamHeader {
  version: string;
  lsd: LogicalScreenDescriptor;
  globalTable: Color[];
}

/**
 * The async iterator of one stream, for `for await`. The reading starts at the first `next()`,
 * and a chunk is pulled from the source only when an item is asked for and none is ready.
 * Leaving the loop (`break`, `return`, a throw), an abort, an error, or the trailer closes the
 * source. A strict stream that fails late rejects after it has given out items.
 */
export interface GifStream<T> extends AsyncIterableIterator<T> {
  /** Resolves to the header's fields once they are read; rejects if the stream fails first. */
  readonly header: Promise<StreamHeader>;
  /** Set before the first item is handed out (undefined until then). */
  readonly version: string | undefined;
  readonly lsd: LogicalScreenDescriptor | undefined;
  readonly globalTable: Color[] | undefined;
  /** Set when the loop ends with the input's end: the last loop block's count, or null. */
  readonly loopCount: number | null | undefined;
  /** Set when the loop ends with the input's end: the blocks after the last frame, as `gif.extensions`. */
  readonly extensions: ExtensionBlock[] | undefined;
  /** Set when the loop ends with the input's end: null, or where a tolerant decode stopped, as `gif.stop`. */
  readonly stop: StopRecord | null | undefined;
}

/**
 * The frames of the GIF that `source` holds, as `Frame` instances in file order, each decodable on
 * its own (`decode()`, `indexStream`): the frames `decodeBuffer(file, options)` gives.
 */
export declare function decodeStream(source: StreamSource, options?: StreamOptions): GifStream<Frame>;

/** The screens `composeEach` gives for the GIF that `source` holds. */
export declare function composeStream(source: StreamSource, options?: StreamOptions): GifStream<ComposedFrame>;
