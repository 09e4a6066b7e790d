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

/** One colour-table entry; each component 0 to 255 as decoded. */
export interface Color {
  red: number;
  green: number;
  blue: number;
}

/**
 * The error every failure throws: a plain `Error` whose `code` names the kind of failure
 * (`"GenericFailure"` for a corrupt file or a file that cannot be read, `"InvalidArg"`,
 * `"NumberExpected"`, `"StringExpected"`, ...) and whose `message` says what went wrong.
 * An exception thrown by script that the addon ran (a throwing getter of an assigned object)
 * reaches the caller unchanged instead.
 */
export interface GifError extends Error {
  code: ErrorCode;
}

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
   * transparent index, when its flag is set, has alpha 0.
   */
  decode(): Buffer;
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
  /** `decode()` of every frame, in order. */
  decodeFrames(): Buffer[];
}

/** Entry points. `new Decoder()` throws. */
export declare class Decoder {
  private constructor();
  /**
   * Decodes the complete bytes of a GIF file. They are read where they lie, during the call; what
   * the `Gif` needs of them (each image's compressed data) is copied before it returns, so
   * changing the Buffer afterwards changes nothing.
   */
  static decodeBuffer(buffer: Buffer | Uint8Array): Gif;
  /** Reads the file at `path` (relative to the working directory) and decodes it. */
  static decodePath(path: string): Gif;
}

export { compose, composeEach, playbackDelay, ComposedFrame, Composable } from './lib/compose';

/** Options of the asynchronous calls. */
export interface AsyncOptions {
  /**
   * Aborts the call: its promise rejects at once with an `AbortError`. Work still queued is
   * cancelled; work already running on the thread pool finishes and its result is dropped.
   */
  signal?: AbortSignal;
  /**
   * The most pixels (width × height) that the logical screen and each image may have: more is
   * refused (`GenericFailure`, "Image 0 of 65535 × 65535 pixels exceeds the limit of …") before
   * anything is allocated. Default 268402689 (16383 × 16383); `Infinity` lifts the limit; anything
   * but a positive number is refused with `InvalidArg`.
   */
  maxPixels?: number;
}

/** The rejection of an aborted call, as Node's own promise APIs (`fs.promises`, `timers/promises`) give it. */
export interface AbortError extends Error {
  name: 'AbortError';
  code: 'ABORT_ERR';
  /** The signal's `reason`. */
  cause: unknown;
}

/**
 * `Decoder.decodeBuffer` (a `Buffer` or `Uint8Array`) or `Decoder.decodePath` (a path string) on
 * the thread pool. Failures reject with the errors those throw. The pool reads a copy of a
 * Buffer's bytes, made on the JavaScript thread: up to 1 MiB before the call returns, a larger
 * input 1 MiB a turn of the event loop from the next turn on. An input detached or shortened
 * before its copy is done rejects with `InvalidArg`; bytes changed before then may or may not
 * reach the decode. A path's file is read on the pool.
 */
export declare function decodeAsync(input: Buffer | Uint8Array | string, options?: AsyncOptions): Promise<Gif>;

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
