'use strict';
// The functions the addon calls back into JavaScript for: loops that run at the engine's speed
// where Node-API would take one call per element, the registry of the engine memory each
// wrapper keeps alive, the mark that tells another copy's instances apart, and the records of
// composited screens. setUp(addon), which lib/native.js calls when the package loads, makes a
// set of them for one loaded copy of the addon and hands it over (the addon's internal init):
// the set is never exposed, so no script can call the registry's functions, and the copy keeps
// the first set it was given. The builtins they use are taken here, at load: a script that
// replaces a global or a prototype's method later reaches none of them. setUp also gives the
// classes of that copy what prints them: util.inspect.custom and toJSON (describeRecords).

const { Buffer } = require('node:buffer');
const util = require('node:util');
const v8 = require('node:v8');

const NewArray = Array;
const apply = Reflect.apply;
const NewWeakMap = WeakMap;
const weakGet = WeakMap.prototype.get;
const weakSet = WeakMap.prototype.set;
const weakDelete = WeakMap.prototype.delete;
const bufferFrom = Buffer.from;
const defineProperty = Object.defineProperty;
const freeze = Object.freeze;
const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
const hasOwn = Object.hasOwn;
const inspectCustom = util.inspect.custom;
const heapStatistics = v8.getHeapStatistics;

// Shared by every loaded copy and build of the module: an instance of another one is told
// apart from an object that is no instance at all, for the error that refuses it.
const classMark = Symbol.for('gif-addon.class');

/**
 * The logical screen after the frame at `index` of `gif.frames` is drawn, as compose,
 * composeEach and composeAsync hand it out: `data` its RGBA, `delay` the stored delay in ms.
 */
function screen(index, data, width, height, delayTime) {
  return { index, data, width, height, delayTime, delay: delayTime * 10 };
}

// The helpers of one loaded copy, with a registry of its own.
function helpers() {
  // Each wrapper (a Gif, a Frame, a composeEach state) to the engine memory its native record
  // points into: the memory dies in the same collection as the last wrapper that needs it, with
  // no finaliser to wait for.
  const held = new NewWeakMap();

  return freeze({
    /** A new Array of the first `count` values of `bytes` (a Uint8Array), as numbers. */
    bytesToArray(bytes, count) {
      const array = new NewArray(count);
      for (let i = 0; i < count; i++) array[i] = bytes[i];
      return array;
    },

    /**
     * Copies the first `count` elements of an index Array into `out`: -1 when every one is a
     * number whose unsigned 32-bit value is at most 255, else [index, value] of the first that
     * is not. The test is the element-by-element conversion's: `typeof v === 'number'` is what
     * napi_get_value_uint32 accepts, and `v >>> 0` is the value it yields.
     */
    arrayToBytes(array, count, out) {
      for (let i = 0; i < count; i++) {
        const value = array[i];
        if (typeof value !== 'number') return [i, value];
        const byte = value >>> 0;
        if (byte > 255) return [i, value];
        out[i] = byte;
      }
      return -1;
    },

    /** Makes `blocks` what `instance` keeps alive, in place of what it kept. */
    holdBlocks(instance, blocks) {
      apply(weakSet, held, [instance, blocks]);
    },

    /** What `instance` keeps alive (undefined for nothing). */
    heldBlocks(instance) {
      return apply(weakGet, held, [instance]);
    },

    /**
     * Keeps a composeEach state's screen, from the call that makes it on (`screen` is ignored
     * afterwards), and the area last saved from it (undefined for none) in place of the one before.
     */
    holdScreen(state, screenBuffer, saved) {
      const kept = apply(weakGet, held, [state]);
      if (kept === undefined) apply(weakSet, held, [state, [screenBuffer, saved]]);
      else kept[1] = saved;
    },

    /** Lets go of what holdScreen kept for `state`. */
    releaseScreen(state) {
      apply(weakDelete, held, [state]);
    },

    /**
     * New Buffers over parts of `blocks` (an Array of Buffers): view i the layout[3i + 2] bytes at
     * offset layout[3i + 1] of block layout[3i]. Each keeps its whole block alive.
     */
    bufferViews(blocks, layout) {
      const count = layout.length / 3;
      const views = new NewArray(count);
      for (let i = 0; i < count; i++) {
        const block = blocks[layout[3 * i]];
        views[i] = apply(bufferFrom, Buffer, [block.buffer, block.byteOffset + layout[3 * i + 1], layout[3 * i + 2]]);
      }
      return views;
    },

    /** The bytes the JavaScript heap has left. */
    heapRoom() {
      return apply(heapStatistics, v8, []).total_available_size;
    },

    /** Marks the prototype of `constructor`, a class of the module, with the class's name. */
    markClass(constructor, name) {
      defineProperty(constructor.prototype, classMark, { value: name });
    },

    /** Whether `value` inherits the mark of the class `name` (of any copy or build). */
    hasClassMark(value, name) {
      try {
        return value[classMark] === name;
      } catch {
        return false; // a proxy's trap that throws: nothing of ours
      }
    },

    screen,

    /**
     * The screens of one compose: `buffers[i]` the screen after the frame at `frameIndex[i]`,
     * whose delayTime is `delayTime[i]` (both Uint32Arrays).
     */
    screens(width, height, buffers, frameIndex, delayTime) {
      const count = buffers.length;
      const list = new NewArray(count);
      for (let i = 0; i < count; i++) list[i] = screen(frameIndex[i], buffers[i], width, height, delayTime[i]);
      return list;
    },
  });
}

// The fields of a Gif and of a Frame, as inspect and toJSON show them: in the order the
// prototypes list them, the methods left out.
const GIF_FIELDS = ['version', 'lsd', 'globalTable', 'frames', 'loopCount', 'stop'];
const FRAME_FIELDS = ['gcd', 'im', 'colorTable', 'indexStream', 'hasImage'];

/**
 * Gives the Gif and Frame classes of `addon` a util.inspect.custom and a toJSON. Both show the
 * fields as the accessors read them, except a frame's index stream, which they give as
 * `{ length }` without decoding it: a 65535 x 65535 frame prints as fast as an empty one.
 * toJSON returns plain data (a Gif's frames as their toJSON), inspect an object of the class's
 * name that util.inspect formats with the caller's options (depth, colours, breakLength, ...),
 * a Gif's frames as the Frame instances its `frames` gives. A receiver that is not an
 * instance is refused by the accessors, with their coded Error. The accessors are taken now,
 * so a script that replaces them on the prototype changes neither.
 */
function describeRecords(addon) {
  const { Gif, Frame, indexLength } = addon;
  const getters = (constructor, names) => {
    const list = new NewArray(names.length);
    for (let i = 0; i < names.length; i++) {
      const descriptor = getOwnPropertyDescriptor(constructor.prototype, names[i]);
      if (typeof descriptor?.get !== 'function') return null;
      list[i] = descriptor.get;
    }
    return list;
  };
  // Another build of the addon, older than this file, has not every accessor: it is left as it is.
  const gifGetters = typeof Gif === 'function' ? getters(Gif, GIF_FIELDS) : null;
  const frameGetters = typeof Frame === 'function' ? getters(Frame, FRAME_FIELDS) : null;
  if (gifGetters === null || frameGetters === null || typeof indexLength !== 'function') return;
  if (hasOwn(Frame.prototype, 'toJSON')) return; // described when this copy was first set up

  // Defined, not assigned: a setter a script puts on Object.prototype is never called.
  const field = (value) => ({ value, writable: true, enumerable: true, configurable: true });
  // The fields of `record` onto `into`, the index stream as { length }, a Gif's frames by `frame`.
  const read = (record, names, list, into, frame) => {
    for (let i = 0; i < names.length; i++) {
      const name = names[i];
      let value;
      if (name === 'indexStream') {
        value = { length: apply(indexLength, addon, [record]) };
      } else {
        value = apply(list[i], record, []);
        if (name === 'frames' && frame !== undefined) {
          const frames = new NewArray(value.length);
          for (let k = 0; k < value.length; k++) defineProperty(frames, k, field(frame(value[k])));
          value = frames;
        }
      }
      defineProperty(into, name, field(value));
    }
    return into;
  };
  const frameJson = (frame) => read(frame, FRAME_FIELDS, frameGetters, {}, undefined);

  // Objects of the classes' names, for util.inspect to format: no inspect of their own.
  const Shown = { Gif: class Gif {}, Frame: class Frame {} };
  const shown = (constructor) => ({ __proto__: constructor.prototype });

  const member = field;
  const hidden = (value) => ({ value, writable: true, enumerable: false, configurable: true });
  defineProperty(Gif.prototype, 'toJSON', member(function toJSON() {
    return read(this, GIF_FIELDS, gifGetters, {}, frameJson);
  }));
  defineProperty(Frame.prototype, 'toJSON', member(function toJSON() {
    return frameJson(this);
  }));
  // Past the depth asked for, the class name alone, as util.inspect prints an object there
  // ([Gif]): no field is read.
  defineProperty(Gif.prototype, inspectCustom, hidden(function inspect(depth, options) {
    if (depth < 0) return options.stylize('[Gif]', 'special');
    return read(this, GIF_FIELDS, gifGetters, shown(Shown.Gif), undefined);
  }));
  defineProperty(Frame.prototype, inspectCustom, hidden(function inspect(depth, options) {
    if (depth < 0) return options.stylize('[Frame]', 'special');
    return read(this, FRAME_FIELDS, frameGetters, shown(Shown.Frame), undefined);
  }));
}

/**
 * Hands `addon`, a loaded copy of the compiled addon, a set of helpers of its own, and returns
 * it. A copy that has its helpers already keeps them.
 */
function setUp(addon) {
  addon.init(helpers());
  describeRecords(addon);
  return addon;
}

module.exports = { setUp, screen };
