#!/usr/bin/env node
// npm's prepack step: builds the binary the package ships (Release, from a clean build folder,
// GIF_PORTABLE) and puts it where the loader looks for it, prebuilds/<platform>-<arch>/, named
// node.napi[.glibc|.musl].node: one Node-API binary serves every Node version. On Linux it must
// pass scripts/check-binary.js. `--target NAME` cross-builds another target's binary instead
// (win32-x64: prebuilds/win32-x64/node.napi.node, with MinGW-w64), checked the same way.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// Targets cross-built with a toolchain file of cmake/toolchains/: --target NAME.
const crossTargets = {
  'win32-x64': { toolchain: 'x86_64-w64-mingw32', file: 'node.napi.node' },
};
const targetIndex = process.argv.indexOf('--target');
const crossName = targetIndex >= 0 ? process.argv[targetIndex + 1] : undefined;
const cross = crossName === undefined ? undefined : crossTargets[crossName];
if (crossName !== undefined && !cross) {
  console.error(`unknown --target ${crossName}: one of ${Object.keys(crossTargets).join(', ')}`);
  process.exit(2);
}

const buildDir = path.join(root, cross ? `build-prebuild-${crossName}` : 'build-prebuild');
const tuple = crossName ?? `${process.platform}-${process.arch}`;
let libc = '';
if (!cross && process.platform === 'linux') libc = process.report.getReport().header.glibcVersionRuntime ? '.glibc' : '.musl';
const target = path.join(root, 'prebuilds', tuple, cross ? cross.file : `node.napi${libc}.node`);

function run(args) {
  const r = spawnSync(process.execPath, args, { stdio: 'inherit', cwd: root });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

fs.rmSync(buildDir, { recursive: true, force: true });
fs.rmSync(path.dirname(target), { recursive: true, force: true });
const toolchain = cross ? [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', `${cross.toolchain}.cmake`)}`] : [];
run([path.join(__dirname, 'build.js'), '--build-dir', buildDir, '-DGIF_PORTABLE=ON', ...toolchain]);
if (cross || process.platform === 'linux') run([path.join(__dirname, 'check-binary.js'), path.join(buildDir, 'gif_addon.node')]);
fs.mkdirSync(path.dirname(target), { recursive: true });
fs.copyFileSync(path.join(buildDir, 'gif_addon.node'), target);
console.log(`prebuilt binary: ${path.relative(root, target)} (${fs.statSync(target).size} bytes)`);
