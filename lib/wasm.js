'use strict';
// The WebAssembly build (prebuilds/wasm32-wasi/gif_addon.wasm), for every platform without a
// native binary: compiled and instantiated synchronously through emnapi, which provides the
// Node-API functions in JavaScript, with a WASI of our own (lib/wasi.js). load() returns the
// module's exports, the same object a .node file gives, before lib/native.js sets it up.
// Without threads there, emnapi runs the asynchronous work on the JavaScript thread.

const { Buffer } = require('node:buffer');
const fs = require('node:fs');
const Module = require('node:module');
const path = require('node:path');
const { instantiateNapiModuleSync } = require('@emnapi/core');
const { getDefaultContext } = require('@emnapi/runtime');
const { gifError } = require('./errors.js');
const { MinimalWasi } = require('./wasi.js');

const defaultFile = path.join(__dirname, '..', 'prebuilds', 'wasm32-wasi', 'gif_addon.wasm');

// Linux's number and text for each error of node:fs that reading a file can meet: the texts of
// the Linux build whatever system this runs on.
const linuxErrors = {
  EPERM: [1, 'Operation not permitted'],
  ENOENT: [2, 'No such file or directory'],
  EIO: [5, 'Input/output error'],
  ENXIO: [6, 'No such device or address'],
  EBADF: [9, 'Bad file descriptor'],
  EAGAIN: [11, 'Resource temporarily unavailable'],
  ENOMEM: [12, 'Cannot allocate memory'],
  EACCES: [13, 'Permission denied'],
  EBUSY: [16, 'Device or resource busy'],
  ENODEV: [19, 'No such device'],
  ENOTDIR: [20, 'Not a directory'],
  EISDIR: [21, 'Is a directory'],
  EINVAL: [22, 'Invalid argument'],
  ENFILE: [23, 'Too many open files in system'],
  EMFILE: [24, 'Too many open files'],
  ETXTBSY: [26, 'Text file busy'],
  EFBIG: [27, 'File too large'],
  ENAMETOOLONG: [36, 'File name too long'],
  ELOOP: [40, 'Too many levels of symbolic links'],
  EOVERFLOW: [75, 'Value too large for defined data type'],
  ETIMEDOUT: [110, 'Connection timed out'],
};

/**
 * A file error of node:fs as the Linux build reports it: `message` its text ("No such file or
 * directory (os error 2)"), `errno` Linux's number, `syscall` the call that failed. An error
 * Linux has no number for keeps Node's text.
 */
function linuxFileError(error, syscall) {
  const known = linuxErrors[error.code];
  if (!known) return { message: String(error.message), errno: undefined, syscall };
  return { message: `${known[1]} (os error ${known[0]})`, errno: known[0], syscall };
}

// The host's side of src/platform/wasm_host.cpp: files opened, sized, read and closed through
// node:fs, by small handles. `memory()` gives the instance's memory once it exists. And of
// src/binding/engine_buffer.cpp: Buffers of the engine's made and written from the module's
// memory, named by the values (handles) of `context`, emnapi's, that the module sees.
function hostImports(memory, context = getDefaultContext()) {
  const files = new Map();
  let next = 0;
  const fail = (error, syscall, at, cap) => {
    const { message, errno: known } = linuxFileError(error, syscall);
    const text = Buffer.from(message, 'utf8');
    const bytes = new Uint8Array(memory().buffer, at, cap);
    const n = Math.min(text.length, cap - 1);
    bytes.set(text.subarray(0, n));
    bytes[n] = 0;
    // Linux's number, negated as Node gives it, or what src/platform/wasm_host.cpp takes for none.
    return known === undefined ? -65536 : -known;
  };
  return {
    open(at, length, errorAt, cap) {
      const name = Buffer.from(memory().buffer, at, length).toString('utf8');
      try {
        const fd = fs.openSync(name, 'r');
        const handle = next++;
        files.set(handle, fd);
        return handle;
      } catch (error) {
        return fail(error, 'open', errorAt, cap);
      }
    },
    size(handle) {
      try {
        const info = fs.fstatSync(files.get(handle));
        return info.isFile() ? info.size : 0;
      } catch {
        return 0;
      }
    },
    read(handle, at, length, errorAt, cap) {
      try {
        return fs.readSync(files.get(handle), new Uint8Array(memory().buffer, at, length), 0, length, null);
      } catch (error) {
        return fail(error, 'read', errorAt, cap);
      }
    },
    out_of_memory() {
      // The module is abandoned (src/platform/alloc.h): this ends the call that failed.
      throw gifError('GenericFailure', 'memory', 'out of memory');
    },
    engine_buffer(size) {
      // A Buffer of its own memory, as napi_create_buffer makes natively; every byte is written
      // before JavaScript sees it. 0, which names no value, when the engine refuses the memory.
      try {
        return context.addToCurrentScope(Buffer.allocUnsafeSlow(size)).id;
      } catch {
        return 0;
      }
    },
    engine_write(value, offset, at, length) {
      context.handleStore.get(value).value.set(new Uint8Array(memory().buffer, at, length), offset);
    },
    close(handle) {
      const fd = files.get(handle);
      files.delete(handle);
      try {
        fs.closeSync(fd);
      } catch {
        // closed already, or by the system: nothing the module can do about it
      }
    },
  };
}

/** The compiled module of `file` (the prebuilt one by default). */
function compile(file = defaultFile) {
  return new WebAssembly.Module(fs.readFileSync(file));
}

/**
 * A new instance of the module: its exports. `module` is a compiled one (compile()) or a file's
 * path; the prebuilt one by default.
 */
function load(module = defaultFile) {
  const compiled = module instanceof WebAssembly.Module ? module : compile(module);
  let instance = null;
  const context = getDefaultContext();
  const { napiModule } = instantiateNapiModuleSync(compiled, {
    context,
    wasi: new MinimalWasi(),
    filename: typeof module === 'string' ? module : defaultFile,
    overwriteImports(imports) {
      imports.gif_host = hostImports(() => instance.exports.memory, context);
      return imports;
    },
    beforeInit(source) {
      instance = source.instance;
    },
  });
  return napiModule.exports;
}

/**
 * The instance of the module in `file` (the prebuilt one by default) that this process shares, as
 * require shares a .node file's: kept in require.cache under the file's path, so that every
 * loader of that file gets the same classes, and deleting that entry loads a copy of its own.
 */
function requireModule(file = defaultFile) {
  const cached = require.cache[file];
  if (cached) return cached.exports;
  const entry = new Module(file, module);
  entry.filename = file;
  entry.exports = load(file);
  entry.loaded = true;
  require.cache[file] = entry;
  return entry.exports;
}

module.exports = { load, compile, requireModule, defaultFile, linuxFileError, hostImports };
