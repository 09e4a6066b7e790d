#!/usr/bin/env node
// Runs the JavaScript suite: every test/js/*.test.js, sorted, handed to `node --test` by name,
// with the node that runs this script and any arguments given here passed on before the files
// (`node test/run-js.js --test-name-pattern=leak`). The files are listed here, not by a glob:
// Node 20's runner expands none, a folder argument fails from Node 22 on, and npm runs scripts
// through cmd.exe on Windows, which expands nothing either.
//
// --each: each file runs on its own, as `node FILE` (the file's tests in that process), through
// the command of test/js/support/node-command.js (GIF_TEST_NODE: an emulator and a foreign node,
// where `node --test` cannot start its per-file children), and the counts of the files' TAP
// summaries are added up. Each file's output goes to a file, not a pipe, and is printed when it
// ends. --jobs N runs N files at a time (1 unless given). --only NAME,NAME runs those files alone
// (names without .test.js), --except NAME,NAME all but those, in either mode. --subset sets
// GIF_TEST_SUBSET for the tests: the rows that take minutes under an emulator are skipped, with
// the reason (support/addon.js's subsetSkip).
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { nodeArgv } = require('./js/support/node-command.js');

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

const kCounts = ['tests', 'pass', 'fail', 'cancelled', 'skipped', 'todo'];

// The counts of the last TAP summary in `text` (the root's), or null when it has none: the file
// ended before its tests did.
function tapSummary(text) {
  const counts = {};
  for (const name of kCounts) {
    const all = [...text.matchAll(new RegExp(`^# ${name} (\\d+)$`, 'gm'))];
    if (all.length === 0) return null;
    counts[name] = Number(all.at(-1)[1]);
  }
  return counts;
}

// One file as `node FILE` through the launcher: { file, status, output, counts, seconds }.
function runOne(file, extraArgs, tmp) {
  const out = path.join(tmp, `${path.basename(file)}.out`);
  const fd = fs.openSync(out, 'w');
  const start = process.hrtime.bigint();
  return new Promise((resolve) => {
    const child = spawn(...nodeArgv([...extraArgs, '--test-reporter=tap', file]), {
      cwd: path.dirname(__dirname),
      stdio: ['ignore', fd, fd],
    });
    const done = (status, error) => {
      fs.closeSync(fd);
      const output = fs.readFileSync(out, 'utf8') + (error ? `run-js: ${error.message}\n` : '');
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      resolve({ file, status, output, counts: tapSummary(output), seconds });
    };
    child.on('error', (error) => done(null, error));
    child.on('exit', (code, signal) => done(code ?? signal));
  });
}

async function runEach(files, extraArgs, jobs) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-run-js-'));
  const total = Object.fromEntries(kCounts.map((n) => [n, 0]));
  const broken = [];
  const start = process.hrtime.bigint();
  const queue = [...files];
  const worker = async () => {
    for (let file = queue.shift(); file; file = queue.shift()) {
      const r = await runOne(file, extraArgs, tmp);
      process.stdout.write(r.output);
      const name = path.basename(file);
      if (r.counts) for (const n of kCounts) total[n] += r.counts[n];
      const ok = r.status === 0 && r.counts && r.counts.fail === 0 && r.counts.cancelled === 0;
      if (!ok) broken.push(`${name} (exit ${r.status}${r.counts ? '' : ', no summary'})`);
      const counts = r.counts ? kCounts.map((n) => `${n} ${r.counts[n]}`).join(', ') : 'no summary';
      console.log(`# run-js: ${name}: ${counts}; ${r.seconds.toFixed(1)} s`);
    }
  };
  await Promise.all(Array.from({ length: jobs }, worker));
  fs.rmSync(tmp, { recursive: true, force: true });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`# run-js: ${files.length} files, ${kCounts.map((n) => `${n} ${total[n]}`).join(', ')}; ${seconds.toFixed(1)} s`);
  for (const b of broken) console.log(`# run-js: failed: ${b}`);
  return broken.length === 0 ? 0 : 1;
}

// Takes `--name VALUE` (or `--name=VALUE`) out of argv; returns VALUE, or undefined.
function takeOption(argv, name) {
  const i = argv.findIndex((a) => a === name || a.startsWith(`${name}=`));
  if (i < 0) return undefined;
  const [value] = argv[i].includes('=') ? [argv[i].slice(name.length + 1)] : [argv[i + 1]];
  argv.splice(i, argv[i].includes('=') ? 1 : 2);
  return value;
}

async function main(argv) {
  const each = argv.includes('--each');
  argv = argv.filter((a) => a !== '--each');
  if (argv.includes('--subset')) process.env.GIF_TEST_SUBSET = '1';
  argv = argv.filter((a) => a !== '--subset');
  const only = takeOption(argv, '--only');
  const except = takeOption(argv, '--except');
  const jobs = Number(takeOption(argv, '--jobs') ?? 1);
  if (!Number.isInteger(jobs) || jobs < 1) {
    console.error('run-js: --jobs takes a whole number from 1');
    return 2;
  }
  let files = testFiles();
  for (const [list, keep] of [[only, true], [except, false]]) {
    if (list === undefined) continue;
    const names = list.split(',').filter(Boolean);
    const unknown = names.filter((n) => !files.some((f) => path.basename(f) === `${n}.test.js`));
    if (unknown.length) {
      console.error(`run-js: no such test file: ${unknown.map((n) => `${n}.test.js`).join(', ')}`);
      return 2;
    }
    files = files.filter((f) => names.includes(path.basename(f, '.test.js')) === keep);
  }
  if (files.length === 0) {
    console.error(`run-js: no *.test.js files in ${testDir}`);
    return 1;
  }
  return each ? runEach(files, argv, jobs) : runAll(files, argv);
}

if (require.main === module) main(process.argv.slice(2)).then((status) => (process.exitCode = status));

module.exports = { testFiles, tapSummary };
