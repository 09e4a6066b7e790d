#!/usr/bin/env node
// npm's prepack step: builds the binaries the package ships, one for each target of the table
// below, each Release, from a clean build folder of its own (build-prebuild-<target>/),
// GIF_PORTABLE, and puts it where the loader looks for it (prebuilds/<target>/): one Node-API
// binary serves every Node version. Each binary must pass its target's check before it is
// copied there.
// Usage: node scripts/prebuild.js [--target NAME]...   (default: every target this machine builds)
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function run(args) {
  const r = spawnSync(process.execPath, args, { stdio: 'inherit', cwd: root });
  return r.status === 0;
}

const hostIs = (platform, arch) => process.platform === platform && process.arch === arch;
const glibcHost = () => process.platform === 'linux' && Boolean(process.report.getReport().header.glibcVersionRuntime);
const hasCommand = (command) => spawnSync(command, ['--version'], { stdio: 'ignore' }).status === 0;
const toolchain = (name) => `-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'toolchains', `${name}.cmake`)}`;

// What a target's row says:
//   unavailable()  null when this machine can build the target, else why it cannot;
//   cmake          CMake options beyond the common ones (a toolchain file of cmake/toolchains/);
//   built          the file the build folder ends up with;
//   output         where the package holds it, from the package's root;
//   check(file)    true when the binary passes the target's floor and export checks.
const targets = {
  'linux-x64': {
    unavailable: () => (hostIs('linux', 'x64') && glibcHost() ? null : 'builds on linux-x64 with glibc only'),
    cmake: [],
    built: 'gif_addon.node',
    output: 'prebuilds/linux-x64/node.napi.glibc.node',
    check: (file) => run([path.join(__dirname, 'check-binary.js'), file]),
  },
  'linux-arm64': {
    unavailable: () => (hasCommand('aarch64-linux-gnu-g++') ? null : 'needs the cross compiler aarch64-linux-gnu-g++'),
    cmake: [toolchain('aarch64-linux-gnu')],
    built: 'gif_addon.node',
    output: 'prebuilds/linux-arm64/node.napi.glibc.node',
    check: (file) => run([path.join(__dirname, 'check-binary.js'), file, '--arch', 'arm64']),
  },
  'win32-x64': {
    unavailable: () =>
      hasCommand('x86_64-w64-mingw32-g++-posix') ? null : 'needs the cross compiler x86_64-w64-mingw32-g++-posix',
    cmake: [toolchain('x86_64-w64-mingw32')],
    built: 'gif_addon.node',
    output: 'prebuilds/win32-x64/node.napi.node',
    check: (file) => run([path.join(__dirname, 'check-binary.js'), file]),
  },
  // The WebAssembly build, which lib/wasm.js loads where no native binary is: clang with WASI's
  // libc and libc++, and emnapi's library (a development dependency).
  'wasm32-wasi': {
    unavailable: () => {
      if (!hasCommand('clang-16')) return 'needs clang-16 with wasi-libc and libc++-16-dev-wasm32';
      if (!fs.existsSync(path.join(root, 'node_modules', 'emnapi', 'lib', 'wasm32-wasi'))) return 'needs the emnapi package';
      return null;
    },
    cmake: [toolchain('wasm32-wasi')],
    built: 'gif_addon.wasm',
    output: 'prebuilds/wasm32-wasi/gif_addon.wasm',
    check: (file) => run([path.join(__dirname, 'check-binary.js'), file]),
  },
};

function build(name) {
  const target = targets[name];
  const buildDir = path.join(root, `build-prebuild-${name}`);
  const output = path.join(root, target.output);
  fs.rmSync(buildDir, { recursive: true, force: true });
  fs.rmSync(path.dirname(output), { recursive: true, force: true });
  if (!run([path.join(__dirname, 'build.js'), '--build-dir', buildDir, '-DGIF_PORTABLE=ON', ...target.cmake])) {
    return `${name}: the build failed`;
  }
  const built = path.join(buildDir, target.built);
  if (!target.check(built)) return `${name}: ${target.built} fails its check`;
  fs.mkdirSync(path.dirname(output), { recursive: true });
  fs.copyFileSync(built, output);
  console.log(`prebuilt binary: ${target.output} (${fs.statSync(output).size} bytes)`);
  return null;
}

function main(argv) {
  const asked = argv.flatMap((a, i) => (argv[i - 1] === '--target' ? [a] : []));
  const stray = argv.filter((a, i) => a !== '--target' && argv[i - 1] !== '--target');
  if (stray.length || argv.at(-1) === '--target') {
    console.error(`usage: node scripts/prebuild.js [--target NAME]... (targets: ${Object.keys(targets).join(', ')})`);
    return 2;
  }
  const unknown = asked.filter((name) => !Object.hasOwn(targets, name));
  if (unknown.length) {
    console.error(`prebuild: unknown target ${unknown.join(', ')} (targets: ${Object.keys(targets).join(', ')})`);
    return 2;
  }
  let names = asked;
  if (names.length === 0) {
    names = Object.keys(targets).filter((name) => {
      const why = targets[name].unavailable();
      if (why) console.log(`prebuild: skipping ${name}: ${why}`);
      return !why;
    });
  }
  const faults = [];
  for (const name of names) {
    const why = targets[name].unavailable();
    const fault = why ? `${name}: ${why}` : build(name);
    if (fault) faults.push(fault);
  }
  for (const fault of faults) console.error(`prebuild: ${fault}`);
  return faults.length ? 1 : 0;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { targets };
