#!/usr/bin/env node
// Configures and builds the addon with CMake against the headers of the node-api-headers package.
// Usage: node scripts/build.js [--tests] [--bench] [--debug] [--build-dir DIR] [-D...]
'use strict';

const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const dirIndex = args.indexOf('--build-dir');
const buildDir = path.resolve(root, dirIndex >= 0 ? args[dirIndex + 1] : 'build');
const extra = args.filter((a) => a.startsWith('-D'));

const needs = 'Building from source needs CMake 3.20+, make and a C++23 compiler (GCC 12+).';

function run(cmd, cmdArgs, hint = '') {
  const r = spawnSync(cmd, cmdArgs, { stdio: 'inherit', cwd: root });
  if (r.error) {
    console.error(`${cmd}: ${r.error.message}`);
    if (r.error.code === 'ENOENT') console.error(needs);
    process.exit(1);
  }
  if (r.status !== 0) {
    if (hint) console.error(hint);
    process.exit(r.status ?? 1);
  }
}

const configure = [
  '-S', root, '-B', buildDir,
  `-DCMAKE_BUILD_TYPE=${flag('--debug') ? 'Debug' : 'Release'}`,
  `-DNODE_API_HEADERS_DIR=${require('node-api-headers').include_dir}`,
  `-DGIF_WERROR=${process.env.CI ? 'ON' : 'OFF'}`,
];
if (flag('--tests')) configure.push('-DGIF_BUILD_TESTS=ON');
// Test builds count their live records for the leak tests; any other build drops the hook.
configure.push(`-DGIF_TEST_HOOKS=${flag('--tests') ? 'ON' : 'OFF'}`);
if (flag('--bench')) configure.push('-DGIF_BUILD_BENCH=ON');
run('cmake', [...configure, ...extra], needs);
run('cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.availableParallelism()))]);
