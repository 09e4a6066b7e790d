'use strict';
// The system interface (WASI, wasi_snapshot_preview1) of the WebAssembly build, reduced to the
// twelve calls its C library imports. The module reads no file, no environment and no clock of
// its own: decodePath reads through node:fs (lib/wasm.js). So the environment is empty, there is
// no preopened folder (every path fails to open), and the only files are the three standard
// ones, of which writes go to this process's standard error (the C library's last words before
// an abort). node:wasi is not used: it prints an ExperimentalWarning.

const fs = require('node:fs');

const ERRNO_SUCCESS = 0;
const ERRNO_BADF = 8;
const ERRNO_SPIPE = 70;
const ERRNO_NOTCAPABLE = 76;
const FILETYPE_CHARACTER_DEVICE = 2;

/** Thrown by proc_exit: the module cannot go on after it, and the call that reached it fails. */
class WasiExit extends Error {
  constructor(code) {
    super(`the WebAssembly module exited with status ${code}`);
    this.name = 'WasiExit';
    this.code = 'ERR_GIF_WASM_EXIT';
  }
}

/** A WASI for one instance, in the shape emnapi's loader takes (`wasiImport`, `initialize`). */
class MinimalWasi {
  constructor() {
    let memory = null;
    const view = () => new DataView(memory.buffer);
    const isStdio = (fd) => fd >= 0 && fd <= 2;

    this.initialize = (instance) => {
      memory = instance.exports.memory;
      if (typeof instance.exports._initialize === 'function') instance.exports._initialize();
    };

    this.wasiImport = {
      environ_sizes_get(countOut, sizeOut) {
        const v = view();
        v.setUint32(countOut, 0, true);
        v.setUint32(sizeOut, 0, true);
        return ERRNO_SUCCESS;
      },
      environ_get() {
        return ERRNO_SUCCESS;
      },
      fd_prestat_get() {
        return ERRNO_BADF;  // no preopened folder: the C library stops looking at the first
      },
      fd_prestat_dir_name() {
        return ERRNO_BADF;
      },
      path_open() {
        return ERRNO_NOTCAPABLE;
      },
      fd_fdstat_get(fd, out) {
        if (!isStdio(fd)) return ERRNO_BADF;
        const v = view();
        for (let i = 0; i < 24; i += 4) v.setUint32(out + i, 0, true);
        v.setUint8(out, FILETYPE_CHARACTER_DEVICE);
        return ERRNO_SUCCESS;
      },
      fd_filestat_get(fd) {
        return isStdio(fd) ? ERRNO_NOTCAPABLE : ERRNO_BADF;
      },
      fd_seek(fd) {
        return isStdio(fd) ? ERRNO_SPIPE : ERRNO_BADF;
      },
      fd_read(fd, iovs, count, readOut) {
        if (!isStdio(fd)) return ERRNO_BADF;
        view().setUint32(readOut, 0, true);  // standard input is empty
        return ERRNO_SUCCESS;
      },
      fd_write(fd, iovs, count, writtenOut) {
        if (fd !== 1 && fd !== 2) return ERRNO_BADF;
        const v = view();
        let written = 0;
        for (let i = 0; i < count; i++) {
          const at = v.getUint32(iovs + i * 8, true);
          const length = v.getUint32(iovs + i * 8 + 4, true);
          if (length > 0) fs.writeSync(2, new Uint8Array(memory.buffer, at, length));
          written += length;
        }
        v.setUint32(writtenOut, written, true);
        return ERRNO_SUCCESS;
      },
      fd_close(fd) {
        return isStdio(fd) ? ERRNO_SUCCESS : ERRNO_BADF;
      },
      proc_exit(code) {
        throw new WasiExit(code);
      },
    };
  }
}

module.exports = { MinimalWasi, WasiExit };
