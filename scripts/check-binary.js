#!/usr/bin/env node
// Checks that a Linux build of the addon loads on glibc 2.34 and later without the system's
// libstdc++: no symbol version above GLIBC_2.34, none of GLIBCXX_ or CXXABI_, no libstdc++ among
// the needed libraries, and napi_register_module_v1 as its only export. Reads objdump and nm
// (binutils). Exits 1, naming each fault, when the binary fails a check.
// Usage: node scripts/check-binary.js FILE.node [--max-glibc 2.34]
'use strict';

const { execFileSync } = require('node:child_process');
const path = require('node:path');

const args = process.argv.slice(2);
const maxIndex = args.indexOf('--max-glibc');
const maxGlibc = maxIndex >= 0 ? args[maxIndex + 1] : '2.34';
const file = args.find((a, i) => !a.startsWith('--') && (maxIndex < 0 || i !== maxIndex + 1));
if (!file) {
  console.error('usage: node scripts/check-binary.js FILE.node [--max-glibc 2.34]');
  process.exit(2);
}

// The WebAssembly build: it imports only what emnapi, lib/wasi.js and lib/wasm.js provide, and
// exports what emnapi calls (its registration, malloc, free) and its memory.
if (file.endsWith('.wasm')) {
  const fs = require('node:fs');
  const { MinimalWasi } = require('../lib/wasi.js');
  const { hostImports } = require('../lib/wasm.js');
  const module = new WebAssembly.Module(fs.readFileSync(file));
  const provided = {
    wasi_snapshot_preview1: new Set(Object.keys(new MinimalWasi().wasiImport)),
    gif_host: new Set(Object.keys(hostImports(() => null))),
  };
  const faults = [];
  for (const { module: from, name } of WebAssembly.Module.imports(module)) {
    if (provided[from] && !provided[from].has(name)) faults.push(`imports ${from}.${name}, which lib/ lacks`);
    else if (!provided[from] && !['napi', 'emnapi', 'env'].includes(from)) faults.push(`imports ${from}.${name}`);
  }
  const exported = new Set(WebAssembly.Module.exports(module).map((e) => e.name));
  for (const name of ['napi_register_wasm_v1', 'malloc', 'free', 'memory']) {
    if (!exported.has(name)) faults.push(`does not export ${name}`);
  }
  for (const fault of faults) console.error(`${file}: ${fault}`);
  if (faults.length > 0) process.exit(1);
  console.log(`${file}: wasm32-wasi, imports within emnapi and lib/wasi.js`);
  process.exit(0);
}

const tool = (cmd, cmdArgs) => {
  try {
    return execFileSync(cmd, [...cmdArgs, file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (err) {
    console.error(`${cmd} ${cmdArgs.join(' ')} ${file}: ${err.code === 'ENOENT' ? 'not found (binutils)' : err.message}`);
    process.exit(1);
  }
};

const compare = (a, b) => {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) - (y[i] ?? 0);
  }
  return 0;
};

// Every versioned symbol (objdump -T) and every version the loader asks for (objdump -p).
const versions = new Map(); // "GLIBC_2.33" -> symbols that carry it
for (const line of tool('objdump', ['-T']).split('\n')) {
  const m = /\b((?:GLIBC|GLIBCXX|CXXABI|GCC)_[A-Z0-9.]+)\)?\s+(\S+)\s*$/.exec(line);
  if (!m) continue;
  if (!versions.has(m[1])) versions.set(m[1], []);
  versions.get(m[1]).push(m[2]);
}
const dynamic = tool('objdump', ['-p']);
for (const m of dynamic.matchAll(/^\s+0x[0-9a-f]+ 0x[0-9a-f]+ \d+ ((?:GLIBC|GLIBCXX|CXXABI|GCC)_[A-Z0-9.]+)$/gm)) {
  if (!versions.has(m[1])) versions.set(m[1], []);
}
const needed = [...dynamic.matchAll(/^\s+NEEDED\s+(\S+)$/gm)].map((m) => m[1]);
const exported = tool('nm', ['-D', '--defined-only'])
  .split('\n')
  .filter(Boolean)
  .map((line) => line.trim().split(/\s+/).pop());

const faults = [];
let glibc = '0';
for (const [version, symbols] of [...versions].sort()) {
  const [, family, number] = /^([A-Z]+)_(.*)$/.exec(version);
  const where = symbols.length ? ` (${[...new Set(symbols)].join(', ')})` : '';
  if (family === 'GLIBCXX' || family === 'CXXABI') faults.push(`needs ${version}${where}: libstdc++ is linked dynamically`);
  if (family !== 'GLIBC') continue;
  if (!/^\d+(\.\d+)*$/.test(number)) faults.push(`needs ${version}${where}`);
  else if (compare(number, maxGlibc) > 0) faults.push(`needs ${version}${where}, above GLIBC_${maxGlibc}`);
  else if (compare(number, glibc) > 0) glibc = number;
}
for (const lib of needed.filter((l) => l.startsWith('libstdc++'))) faults.push(`needs ${lib}`);
if (exported.length !== 1 || exported[0] !== 'napi_register_module_v1') {
  faults.push(`exports ${exported.join(', ') || 'nothing'} instead of napi_register_module_v1 alone`);
}

const name = path.basename(file);
if (faults.length) {
  for (const fault of faults) console.error(`${name}: ${fault}`);
  process.exit(1);
}
console.log(
  `${name}: GLIBC_${glibc} at most (limit ${maxGlibc}), no GLIBCXX_ or CXXABI_, ` +
    `exports ${exported.join(', ')}, needs ${needed.join(' ')}`,
);
