#!/usr/bin/env node
// Checks that a Linux build of the addon loads on glibc 2.34 and later without the system's
// libstdc++: no symbol version above GLIBC_2.34, none of GLIBCXX_ or CXXABI_, no libstdc++ among
// the needed libraries, and napi_register_module_v1 as its only export; with --arch, that it is
// built for that machine (x64 or arm64, from the ELF header). Reads objdump and nm (binutils; a
// cross binutils, aarch64-linux-gnu-objdump say, is taken for a foreign machine when there is
// one). Exits 1, naming each fault, when the binary fails a check.
// A Windows DLL (win32-x64, found by its "MZ" header) is checked instead for what it imports:
// only system DLLs in its import table, the host's functions delay-loaded from NODE.EXE (which
// src/platform/win32_host.cpp binds to the running executable) and nothing else, and
// napi_register_module_v1 as its only export; read with x86_64-w64-mingw32-objdump.
// Usage: node scripts/check-binary.js FILE.node [--max-glibc 2.34] [--arch x64|arm64]
'use strict';

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
const options = new Map();
const positional = [];
for (let i = 0; i < args.length; i += 1) {
  if (args[i] === '--max-glibc' || args[i] === '--arch') options.set(args[i], args[(i += 1)]);
  else positional.push(args[i]);
}
const maxGlibc = options.get('--max-glibc') ?? '2.34';
const wantArch = options.get('--arch');
const file = positional[0];
if (!file || (wantArch !== undefined && !['x64', 'arm64'].includes(wantArch))) {
  console.error('usage: node scripts/check-binary.js FILE.node [--max-glibc 2.34] [--arch x64|arm64]');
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

// A Windows DLL (win32-x64, found by its "MZ" header) is read with the MinGW-w64 objdump.
const peTool = (cmdArgs) => {
  const cmd = 'x86_64-w64-mingw32-objdump';
  try {
    return execFileSync(cmd, [...cmdArgs, file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (err) {
    console.error(`${cmd} ${cmdArgs.join(' ')} ${file}: ${err.code === 'ENOENT' ? 'not found (binutils-mingw-w64)' : err.message}`);
    process.exit(1);
  }
};

const isPe = (() => {
  const head = Buffer.alloc(2);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, head, 0, 2, 0);
  } finally {
    fs.closeSync(fd);
  }
  return head.toString('latin1') === 'MZ';
})();

// The DLLs of Windows itself that the addon may import: the C runtime and the kernel.
const systemDlls = new Set(['kernel32.dll', 'msvcrt.dll', 'ntdll.dll', 'advapi32.dll', 'bcrypt.dll']);
const hostModule = 'NODE.EXE';

function checkPe() {
  const dump = peTool(['-p']);
  const imported = [...dump.matchAll(/^\s*DLL Name: (\S+)$/gm)].map((m) => m[1]);
  const exportsAt = dump.indexOf('[Ordinal/Name Pointer] Table');
  const exported = exportsAt < 0 ? [] : [...dump.slice(exportsAt).matchAll(/^\s*\[\s*\d+\] (\S+)$/gm)].map((m) => m[1]);
  // GNU ld leaves the delay-import directory empty, so the delay-loaded modules are found by
  // their names: every string in the file that names a DLL or an executable.
  const bytes = fs.readFileSync(file).toString('latin1');
  const named = new Set([...bytes.matchAll(/(?<=\0)[A-Za-z0-9_.+-]{1,64}\.(?:dll|exe)(?=\0)/gi)].map((m) => m[0]));
  const faults = [];
  for (const dll of imported) {
    if (dll.toUpperCase() === hostModule) faults.push(`imports ${dll} directly: a host of another name could not load it`);
    else if (!systemDlls.has(dll.toLowerCase())) faults.push(`imports ${dll}, not a system DLL`);
  }
  for (const name of named) {
    if (name.toUpperCase() !== hostModule && !systemDlls.has(name.toLowerCase())) faults.push(`names ${name}, not a system DLL`);
  }
  if (![...named].some((n) => n.toUpperCase() === hostModule)) faults.push(`does not delay-load ${hostModule}`);
  if (exported.length !== 1 || exported[0] !== 'napi_register_module_v1') {
    faults.push(`exports ${exported.join(', ') || 'nothing'} instead of napi_register_module_v1 alone`);
  }
  const name = path.basename(file);
  if (faults.length) {
    for (const fault of faults) console.error(`${name}: ${fault}`);
    process.exit(1);
  }
  console.log(`${name}: imports ${imported.join(' ')}, delay-loads ${hostModule}, exports ${exported.join(', ')}`);
  process.exit(0);
}
if (isPe) checkPe();

// The machine of an ELF file (e_machine), as Node names architectures, and the prefix of the
// cross binutils that read it.
const kMachines = new Map([
  [0x3e, { arch: 'x64', prefix: 'x86_64-linux-gnu-' }],
  [0xb7, { arch: 'arm64', prefix: 'aarch64-linux-gnu-' }],
]);
const header = Buffer.alloc(20);
try {
  const fd = fs.openSync(file, 'r');
  fs.readSync(fd, header, 0, header.length, 0);
  fs.closeSync(fd);
} catch (err) {
  console.error(`${file}: ${err.message}`);
  process.exit(1);
}
if (header.readUInt32BE(0) !== 0x7f454c46 || header[4] !== 2 || header[5] !== 1) {
  console.error(`${path.basename(file)}: not a 64-bit little-endian ELF file`);
  process.exit(1);
}
const machineNumber = header.readUInt16LE(18);
const machine = kMachines.get(machineNumber) ?? { arch: `ELF machine 0x${machineNumber.toString(16)}`, prefix: '' };
const hasTool = (cmd) => spawnSync(cmd, ['--version'], { stdio: 'ignore' }).status === 0;
const binutils = (cmd) => (machine.prefix && hasTool(machine.prefix + cmd) ? machine.prefix + cmd : cmd);

const tool = (cmd, cmdArgs) => {
  try {
    return execFileSync(binutils(cmd), [...cmdArgs, file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (err) {
    console.error(`${binutils(cmd)} ${cmdArgs.join(' ')} ${file}: ${err.code === 'ENOENT' ? 'not found (binutils)' : err.message}`);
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

if (wantArch !== undefined && machine.arch !== wantArch) faults.push(`is built for ${machine.arch}, not ${wantArch}`);

const name = path.basename(file);
if (faults.length) {
  for (const fault of faults) console.error(`${name}: ${fault}`);
  process.exit(1);
}
console.log(
  `${name}: ${machine.arch}, GLIBC_${glibc} at most (limit ${maxGlibc}), no GLIBCXX_ or CXXABI_, ` +
    `exports ${exported.join(', ')}, needs ${needed.join(' ')}`,
);
