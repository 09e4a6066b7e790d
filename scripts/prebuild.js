#!/usr/bin/env node
// npm's prepack step: builds the binary the package ships (Release, from a clean build folder,
// GIF_PORTABLE) and puts it where the loader looks for it, prebuilds/<platform>-<arch>/, named
// node.napi[.glibc|.musl].node: one Node-API binary serves every Node version. On Linux it must
// pass scripts/check-binary.js.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-prebuild');
const tuple = `${process.platform}-${process.arch}`;
let libc = '';
if (process.platform === 'linux') libc = process.report.getReport().header.glibcVersionRuntime ? '.glibc' : '.musl';
const target = path.join(root, 'prebuilds', tuple, `node.napi${libc}.node`);

function run(args) {
  const r = spawnSync(process.execPath, args, { stdio: 'inherit', cwd: root });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

// --target wasm32-wasi: the WebAssembly build (cmake/toolchains/wasm32-wasi.cmake), which
// lib/wasm.js loads where no native binary is, checked by scripts/check-binary.js like the others.
const targetIndex = process.argv.indexOf('--target');
if (targetIndex >= 0 && process.argv[targetIndex + 1] === 'wasm32-wasi') {
  const wasmDir = path.join(root, 'build-prebuild-wasm32');
  const wasmTarget = path.join(root, 'prebuilds', 'wasm32-wasi', 'gif_addon.wasm');
  fs.rmSync(wasmDir, { recursive: true, force: true });
  run([path.join(__dirname, 'build.js'), '--build-dir', wasmDir, '-DGIF_PORTABLE=ON',
    `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', 'wasm32-wasi.cmake')}`]);
  run([path.join(__dirname, 'check-binary.js'), path.join(wasmDir, 'gif_addon.wasm')]);
  fs.mkdirSync(path.dirname(wasmTarget), { recursive: true });
  fs.copyFileSync(path.join(wasmDir, 'gif_addon.wasm'), wasmTarget);
  console.log(`prebuilt binary: ${path.relative(root, wasmTarget)} (${fs.statSync(wasmTarget).size} bytes)`);
  process.exit(0);
}

fs.rmSync(buildDir, { recursive: true, force: true });
fs.rmSync(path.dirname(target), { recursive: true, force: true });
run([path.join(__dirname, 'build.js'), '--build-dir', buildDir, '-DGIF_PORTABLE=ON']);
if (process.platform === 'linux') run([path.join(__dirname, 'check-binary.js'), path.join(buildDir, 'gif_addon.node')]);
fs.mkdirSync(path.dirname(target), { recursive: true });
fs.copyFileSync(path.join(buildDir, 'gif_addon.node'), target);
console.log(`prebuilt binary: ${path.relative(root, target)} (${fs.statSync(target).size} bytes)`);
