#!/usr/bin/env node
// Checks that a Linux build of the addon loads on glibc 2.34 and later without the system's
// libstdc++: no symbol version above GLIBC_2.34, none of GLIBCXX_ or CXXABI_, no libstdc++ among
// the needed libraries, and napi_register_module_v1 as its only export. Reads objdump and nm
// (binutils). Exits 1, naming each fault, when the binary fails a check.
// A Windows DLL (win32-x64, found by its "MZ" header) is checked instead for what it imports:
// only system DLLs in its import table, the host's functions delay-loaded from NODE.EXE (which
// src/platform/win32_host.cpp binds to the running executable) and nothing else, and
// napi_register_module_v1 as its only export; read with x86_64-w64-mingw32-objdump.
// Usage: node scripts/check-binary.js FILE.node [--max-glibc 2.34]
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
const maxIndex = args.indexOf('--max-glibc');
const maxGlibc = maxIndex >= 0 ? args[maxIndex + 1] : '2.34';
const file = args.find((a, i) => !a.startsWith('--') && (maxIndex < 0 || i !== maxIndex + 1));
if (!file) {
  console.error('usage: node scripts/check-binary.js FILE.node [--max-glibc 2.34]');
  process.exit(2);
}

const tool = (cmd, cmdArgs) => {
  if (isPe && cmd === 'objdump') cmd = 'x86_64-w64-mingw32-objdump';
  try {
    return execFileSync(cmd, [...cmdArgs, file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (err) {
    console.error(`${cmd} ${cmdArgs.join(' ')} ${file}: ${err.code === 'ENOENT' ? 'not found (binutils)' : err.message}`);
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
  const dump = tool('objdump', ['-p']);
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
