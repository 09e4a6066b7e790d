#!/usr/bin/env node
// Runs the JavaScript suite: every test/js/*.test.js, sorted, handed to `node --test` by name,
// with the node that runs this script and any arguments given here passed on before the files
// (`node test/run-js.js --test-name-pattern=leak`). The files are listed here, not by a glob:
// Node 20's runner expands none, a folder argument fails from Node 22 on, and npm runs scripts
// through cmd.exe on Windows, which expands nothing either.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const testDir = path.join(__dirname, 'js');

// The suite's files, as absolute paths in a fixed order.
function testFiles(dir = testDir) {
  return fs
    .readdirSync(dir)
    .filter((name) => name.endsWith('.test.js'))
    .sort()
    .map((name) => path.join(dir, name));
}

// `node --test` over the files; returns the exit status to end with.
function runAll(files, extraArgs) {
  const r = spawnSync(process.execPath, ['--test', ...extraArgs, ...files], { stdio: 'inherit' });
  if (r.error) {
    console.error(`run-js: ${r.error.message}`);
    return 1;
  }
  return r.status ?? 1;
}

function main(argv) {
  const files = testFiles();
  if (files.length === 0) {
    console.error(`run-js: no *.test.js files in ${testDir}`);
    return 1;
  }
  return runAll(files, argv);
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { testFiles };
