#!/usr/bin/env node
// npm's prepack step: builds the binary the package ships (Release, from a clean build folder,
// GIF_PORTABLE) and puts it where the loader looks for it, prebuilds/<platform>-<arch>/, named
// node.napi[.glibc|.musl].node: one Node-API binary serves every Node version. On Linux it must
// pass scripts/check-binary.js.
// Usage: node scripts/prebuild.js [--target NAME]: this system's binary, or a cross-built one
// (a row of `targets` below, with its CMake toolchain file in cmake/toolchains/).
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// Cross-built targets: the toolchain file, the binary's name in prebuilds/<target>/, and the
// arguments of its check.
const targets = {
  'linux-arm64': {
    toolchain: 'aarch64-linux-gnu',
    file: 'node.napi.glibc.node',
    check: ['--arch', 'arm64'],
  },
};

const args = process.argv.slice(2);
const targetIndex = args.indexOf('--target');
const tuple = targetIndex >= 0 ? args[targetIndex + 1] : `${process.platform}-${process.arch}`;
let libc = '';
if (process.platform === 'linux') libc = process.report.getReport().header.glibcVersionRuntime ? '.glibc' : '.musl';
const cross = targetIndex >= 0 && tuple !== `${process.platform}-${process.arch}` ? targets[tuple] : undefined;
if (targetIndex >= 0 && !cross && tuple !== `${process.platform}-${process.arch}`) {
  console.error(`prebuild: no target ${tuple}; known: ${Object.keys(targets).join(', ')}, or this system's`);
  process.exit(2);
}
const buildDir = path.join(root, cross ? `build-prebuild-${tuple}` : 'build-prebuild');
const target = path.join(root, 'prebuilds', tuple, cross ? cross.file : `node.napi${libc}.node`);

function run(runArgs) {
  const r = spawnSync(process.execPath, runArgs, { stdio: 'inherit', cwd: root });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

const cmake = ['-DGIF_PORTABLE=ON'];
if (cross) cmake.push(`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', `${cross.toolchain}.cmake`)}`);
fs.rmSync(buildDir, { recursive: true, force: true });
fs.rmSync(path.dirname(target), { recursive: true, force: true });
run([path.join(__dirname, 'build.js'), '--build-dir', buildDir, ...cmake]);
if (process.platform === 'linux') {
  run([path.join(__dirname, 'check-binary.js'), path.join(buildDir, 'gif_addon.node'), ...(cross?.check ?? [])]);
}
fs.mkdirSync(path.dirname(target), { recursive: true });
fs.copyFileSync(path.join(buildDir, 'gif_addon.node'), target);
console.log(`prebuilt binary: ${path.relative(root, target)} (${fs.statSync(target).size} bytes)`);
