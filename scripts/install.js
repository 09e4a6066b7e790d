#!/usr/bin/env node
// npm's install step. Nothing to do when the package holds a prebuilt binary for this system
// (prebuilds/, made by `npm pack`) and it loads here; otherwise, or when there is a local build
// already, the addon is built from source (scripts/build.js), as in a git checkout.
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');

// Why the prebuilt binary cannot serve here, or null when it loads.
function refusal(file) {
  if (!file) return `no prebuilt binary for ${process.platform}-${process.arch} in ${prebuilds}`;
  // A binary that cannot load (a C library too old or another one, say) may also kill the
  // process that tries: it is tried in a process of its own.
  const r = spawnSync(process.execPath, ['-e', 'require(process.argv[1])', file], { encoding: 'utf8' });
  if (r.status === 0) return null;
  const why = (r.stderr.match(/^Error: .*$/m) ?? [r.stderr.trim() || `exit status ${r.status ?? r.signal}`])[0];
  return `the prebuilt binary ${path.relative(root, file)} does not load here (${why})`;
}

let file = null;
try {
  file = require('node-gyp-build').resolve(root); // a local build (build/Release/) comes first
} catch {
  // none: neither a local build nor a prebuilt binary for this system
}
if (file === null || file.startsWith(prebuilds + path.sep)) {
  const why = refusal(file);
  if (why === null) process.exit(0);
  console.error(`gif-addon: ${why}; building from source`);
}
const r = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { stdio: 'inherit', cwd: root });
process.exit(r.status ?? 1);
