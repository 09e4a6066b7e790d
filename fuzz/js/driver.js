#!/usr/bin/env node
'use strict';
// Runs fuzz/js/random-ops.js in parallel processes with consecutive seeds for a given time, and
// prints what they found: seeds run, operations, failures by kind, sanitizer reports, and for each
// distinct failure the command that replays its seed. Start it through fuzz/js/run.sh, which
// documents the settings.
//
//   node fuzz/js/driver.js SECONDS JOBS
//   node fuzz/js/driver.js --replay SEED [OPS]

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const here = __dirname;
const root = path.resolve(here, '..', '..');
const runner = path.join(here, 'random-ops.js');

const env = process.env;
const addon = path.resolve(root, env.GIF_ADDON ?? 'build-variant-asan/build/gif_addon.node');
const opsPerProcess = Number(env.FUZZ_OPS ?? 1500);
const timeoutSeconds = Number(env.FUZZ_TIMEOUT ?? 60); // for one op
const processSeconds = Number(env.FUZZ_PROCESS_TIMEOUT ?? 900);
const rssLimit = Number(env.FUZZ_RSS_MB ?? 3072);
const extraArgs = (env.FUZZ_ARGS ?? '').split(/\s+/).filter(Boolean);
// Profiles by seed: on code where one fault is met within a few hundred ops (objects of one copy
// in another, detached inputs), seeds that leave those out reach the rest. FUZZ_PROFILES=all
// runs every seed with everything.
const PROFILES = {
  all: [[]],
  rotate: [[], [], ['--copies', '1'], ['--copies', '1', '--no-detach']],
};
const profiles = PROFILES[env.FUZZ_PROFILES ?? 'rotate'];
if (!profiles) {
  console.error(`FUZZ_PROFILES is one of ${Object.keys(PROFILES).join(', ')}`);
  process.exit(2);
}
const profileOf = (seed) => profiles[seed % profiles.length];
const leaks = env.FUZZ_LEAKS === '1';

if (!fs.existsSync(addon)) {
  console.error(`no addon at ${addon}`);
  console.error('build the ASan variant with test/drivers/variant.sh asan, or name a build with GIF_ADDON=path');
  process.exit(2);
}

// A sanitizer build carries its runtime's symbols; node then needs that runtime preloaded.
function sanitizerRuntime() {
  const bytes = fs.readFileSync(addon);
  if (!bytes.includes('__asan_report_load1')) return null;
  const cxx = env.CXX_ASAN ?? 'clang++-16';
  const { spawnSync } = require('node:child_process');
  const r = spawnSync(cxx, ['-print-file-name=libclang_rt.asan-x86_64.so'], { encoding: 'utf8' });
  const file = r.stdout?.trim();
  if (!file || !fs.existsSync(file)) {
    console.error(`${addon} is a sanitizer build, but ${cxx} names no ASan runtime`);
    process.exit(2);
  }
  return file;
}
const runtime = sanitizerRuntime();

function childEnv(logBase) {
  const out = { ...env };
  delete out.NODE_OPTIONS;
  if (!runtime) return out;
  out.LD_PRELOAD = runtime;
  // As test/drivers/variant.sh runs the suites, see its comment on intercept_tls_get_addr.
  const log = logBase ? `:log_path=${logBase}` : '';
  // allow_user_segv_handler=0: node's handler for WebAssembly traps would otherwise take a
  // SIGSEGV (a read of an unmapped page) from ASan and end the process without a report.
  out.ASAN_OPTIONS =
    `detect_leaks=${leaks ? 1 : 0}:abort_on_error=1:allocator_may_return_null=1:intercept_tls_get_addr=0:` +
    `allow_user_segv_handler=0${log}`;
  out.UBSAN_OPTIONS = `print_stacktrace=1:halt_on_error=1${log}`;
  return out;
}

// A heap of 1.5 GB: an Array the addon makes that would take more ends the process (as it would for
// a user with this limit) instead of taking the machine's memory.
const runnerArgs = (seed, ops, profile) => [
  '--expose-gc',
  '--max-old-space-size=1536',
  runner,
  '--seed',
  String(seed),
  '--ops',
  String(ops),
  '--addon',
  addon,
  '--rss-limit-mb',
  String(rssLimit),
  ...profile,
  ...extraArgs,
];

// A replay runs the seed's profile through FUZZ_ARGS, and nothing else.
const replayCommand = (seed, ops) => {
  const parts = [];
  if (env.GIF_ADDON) parts.push(`GIF_ADDON=${env.GIF_ADDON}`);
  const more = [...profileOf(seed), ...extraArgs];
  if (more.length) parts.push(`FUZZ_ARGS='${more.join(' ')}'`);
  parts.push(`fuzz/js/run.sh --replay ${seed} ${ops}`);
  return parts.join(' ');
};

// ---- replay ---------------------------------------------------------------------------------------

if (process.argv[2] === '--replay') {
  const seed = Number(process.argv[3]);
  const ops = Number(process.argv[4] ?? opsPerProcess);
  if (!Number.isInteger(seed)) {
    console.error('usage: fuzz/js/run.sh --replay SEED [OPS]');
    process.exit(2);
  }
  const argv = [...runnerArgs(seed, ops, []), ...(env.FUZZ_TRACE === '1' ? ['--trace'] : [])];
  const e = childEnv(null);
  if (runtime) console.error(`LD_PRELOAD=${e.LD_PRELOAD} ASAN_OPTIONS=${e.ASAN_OPTIONS} \\`);
  console.error(`  ${process.execPath} ${argv.join(' ')}`);
  // The runner's files in a folder of the replay's own, removed even when the runner crashed.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-ops-replay-'));
  const child = spawn(process.execPath, [...argv, '--tmp', tmp], { cwd: root, env: e, stdio: 'inherit' });
  child.on('exit', (code, signal) => {
    fs.rmSync(tmp, { recursive: true, force: true });
    process.exit(signal ? 128 + (os.constants.signals[signal] ?? 0) : code);
  });
  return;
}

// ---- a timed run ---------------------------------------------------------------------------------------

const seconds = Number(process.argv[2]);
const jobs = Number(process.argv[3] ?? 4);
if (!(seconds > 0) || !(jobs > 0)) {
  console.error('usage: fuzz/js/run.sh SECONDS JOBS   |   fuzz/js/run.sh --replay SEED [OPS]');
  process.exit(2);
}
const firstSeed = Number(env.FUZZ_SEED ?? (Math.floor(Date.now() / 1000) % 100000) * 1000);
const outDir = env.FUZZ_OUT ? path.resolve(env.FUZZ_OUT) : fs.mkdtempSync(path.join(os.tmpdir(), 'gif-ops-'));
fs.mkdirSync(outDir, { recursive: true });

const started = Date.now();
const deadline = started + seconds * 1000;
const results = [];
let nextSeed = firstSeed;
let running = 0;

console.log(
  `addon ${path.relative(root, addon) || addon}${runtime ? ' (ASan + UBSan)' : ''}; ${jobs} jobs for ${seconds} s; ` +
    `seeds from ${firstSeed}; ${opsPerProcess} ops a process; profiles ${env.FUZZ_PROFILES ?? 'rotate'}; output in ${outDir}`,
);

// The kind and a short signature of a sanitizer report: its headline and the first frame in the
// addon's code.
function sanitizerFindings(dir) {
  const out = [];
  for (const name of fs.readdirSync(dir).filter((n) => n.startsWith('asan.'))) {
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    // The first frame in the addon's code, and the first in its binding layer (the entry point or
    // pool call it came through): `gif::gather_sub_blocks via DecodeCall::run`.
    const frame = (from) => {
      const stack = text.slice(from).split(/\n\s*\n/)[0];
      const names = [...stack.matchAll(/#\d+ 0x[0-9a-f]+ in (gif::[^\n]*?)(?: \/|\n)/g)].map((m) =>
        m[1].replace(/\(anonymous namespace\)::/g, '').replace(/\(.*$/, '').replace(/<.*$/, ''),
      );
      if (names.length === 0) return '?';
      const entry = names.find((n) => n.startsWith('gif::binding::'));
      return entry && entry !== names[0] ? `${names[0]} via ${entry.replace('gif::binding::', '')}` : names[0];
    };
    let m;
    if ((m = /ERROR: AddressSanitizer: ([\w-]+)(?: on [^\n]*\n(READ|WRITE) of size (\d+))?/.exec(text))) {
      out.push({ kind: `asan ${m[1]}`, sig: `${m[2] ? `${m[2]} ` : ''}in ${frame(m.index)}`, file: name });
    } else if ((m = /([^\n]*?):(\d+):(\d+): runtime error: ([^\n]*)/.exec(text))) {
      out.push({ kind: 'ubsan', sig: `${path.basename(m[1])}:${m[2]}: ${m[4].replace(/\d+/g, 'N')}`, file: name });
    } else if (/LeakSanitizer has encountered a fatal error/.test(text)) {
      out.push({ kind: 'lsan-fatal', sig: 'LeakSanitizer fatal error', file: name });
    } else if (leaks) {
      const ours = text.split(/\n\n/).filter((p) => /(Direct|Indirect) leak/.test(p) && /gif_addon\.node|gif::/.test(p));
      if (ours.length) out.push({ kind: 'leak', sig: `in ${frame(text.indexOf(ours[0]))}`, file: name });
    }
  }
  return out;
}

function readProgress(file) {
  try {
    const [i, name] = fs.readFileSync(file, 'utf8').trim().split(/\s+/);
    return { op: Number(i), name };
  } catch {
    return { op: -1, name: '?' };
  }
}

const normalise = (text) => text.replace(/0x[0-9a-f]+/g, 'X').replace(/\d+/g, 'N').slice(0, 120);

function runOne(seed) {
  const dir = path.join(outDir, `seed-${seed}`);
  fs.mkdirSync(dir, { recursive: true });
  const progress = path.join(dir, 'progress');
  const argv = [...runnerArgs(seed, opsPerProcess, profileOf(seed)), '--until', String(deadline), '--progress', progress, '--tmp', dir];
  const child = spawn(process.execPath, argv, { cwd: root, env: childEnv(path.join(dir, 'asan')), stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => {
    stdout += d;
  });
  child.stderr.on('data', (d) => {
    if (stderr.length < 1 << 20) stderr += d;
  });
  // An op that makes no progress for timeoutSeconds (the progress file names the op running) is a
  // timeout; so is a process that outlives processSeconds.
  let timedOut = false;
  let lastProgress = '';
  let lastChange = Date.now();
  const startedAt = Date.now();
  const timer = setInterval(() => {
    let now = '';
    try {
      now = fs.readFileSync(progress, 'utf8');
    } catch {
      // no progress written yet
    }
    if (now !== lastProgress) {
      lastProgress = now;
      lastChange = Date.now();
    }
    if (Date.now() - lastChange > timeoutSeconds * 1000) timedOut = `op over ${timeoutSeconds} s`;
    else if (Date.now() - startedAt > processSeconds * 1000) timedOut = `process over ${processSeconds} s`;
    if (timedOut) child.kill('SIGKILL');
  }, 1000);
  running += 1;
  child.on('close', (code, signal) => {
    clearInterval(timer);
    running -= 1;
    const r = { seed, ops: 0, code, signal, failures: [] };
    const line = stdout.split('\n').find((l) => l.startsWith('FUZZ-RESULT '));
    const at = readProgress(progress);
    if (line) {
      const parsed = JSON.parse(line.slice('FUZZ-RESULT '.length));
      r.ops = parsed.ops;
      for (const f of parsed.failures) {
        r.failures.push({
          kind: f.kind,
          sig: f.sig ?? `${f.name}: ${normalise(f.detail)}`,
          op: f.op,
          detail: `#${f.op} ${f.name}: ${f.detail}`,
          count: f.count ?? 1,
        });
      }
    } else {
      r.ops = Math.max(0, at.op);
    }
    const push = (kind, sig, op = at.op) => r.failures.push({ kind, sig, op, detail: `#${op} ${at.name}: ${sig}`, count: 1 });
    for (const s of sanitizerFindings(dir)) push(s.kind, s.sig);
    const rss = /FUZZ-RSS-LIMIT (\d+) MB at #(\d+) (\S+)/.exec(stderr);
    if (timedOut) push('timeout', `${timedOut} in ${at.name}`);
    else if (rss) push('memory', `over ${rssLimit} MB in ${rss[3]}`, Number(rss[2]));
    else if (/FATAL ERROR:|Fatal JavaScript|Fatal error in/.test(stderr)) {
      const m = /(FATAL ERROR:[^\n]*|Fatal JavaScript[^\n]*|Fatal error in[^\n]*)/.exec(stderr);
      push('v8-fatal', `${at.name}: ${normalise(m[1])}`);
    } else if (!line && !r.failures.some((f) => /^(asan|ubsan|lsan)/.test(f.kind))) {
      const last = stderr.split('\n').filter((l) => l && !l.startsWith('FAIL ')).slice(-1)[0] ?? '';
      push(signal ? `crash ${signal}` : `exit ${code}`, `in ${at.name}: ${normalise(last)}`);
    } else if (line && code !== 0 && code !== 1) push(`exit ${code}`, `after ${at.name}`);
    if (r.failures.length === 0) fs.rmSync(dir, { recursive: true, force: true });
    else fs.writeFileSync(path.join(dir, 'stderr'), stderr);
    results.push(r);
    const kinds = [...new Set(r.failures.map((f) => f.kind))];
    const mark = r.failures.length ? `failures: ${kinds.join(', ')}` : 'ok';
    console.log(`seed ${seed}: ${r.ops} ops, ${mark}`);
    launch();
  });
}

let waitingSaid = false;
function launch() {
  while (running < jobs && Date.now() < deadline - 3000) runOne(nextSeed++);
  if (running === 0) report();
  else if (Date.now() >= deadline - 3000 && !waitingSaid) {
    waitingSaid = true;
    const which = `${running} process${running === 1 ? '' : 'es'}`;
    console.log(`time is up: waiting for ${which} to end their op (at most ${timeoutSeconds} s each)`);
  }
}

function pad(s, n) {
  s = String(s);
  return s.length >= n ? s : s + ' '.repeat(n - s.length);
}

function report() {
  const wall = (Date.now() - started) / 1000;
  const ops = results.reduce((n, r) => n + r.ops, 0);
  const failing = results.filter((r) => r.failures.length);
  console.log('');
  const rate = `${Math.round(ops / wall)}/s over ${Math.round(wall)} s`;
  console.log(`seeds run: ${results.length} (${failing.length} with failures); operations: ${ops} (${rate})`);
  // By kind: how many seeds and failures, and the first seed.
  const byKind = new Map();
  const bySig = new Map();
  for (const r of results.sort((a, b) => a.seed - b.seed)) {
    // A runner lists a few failures of each signature, each carrying the signature's count.
    const counted = new Set();
    for (const f of r.failures) {
      const k = byKind.get(f.kind) ?? { seeds: new Set(), count: 0, first: r.seed };
      k.seeds.add(r.seed);
      if (!counted.has(`${f.kind}\u0000${f.sig}`)) k.count += f.count;
      counted.add(`${f.kind}\u0000${f.sig}`);
      byKind.set(f.kind, k);
      const key = `${f.kind}\u0000${f.sig}`;
      const s = bySig.get(key) ?? { kind: f.kind, sig: f.sig, seeds: new Set(), seed: r.seed, op: f.op, detail: f.detail };
      s.seeds.add(r.seed);
      bySig.set(key, s);
    }
  }
  console.log('');
  console.log('failures by kind:');
  if (byKind.size === 0) console.log('  none');
  for (const [kind, k] of [...byKind].sort((a, b) => b[1].seeds.size - a[1].seeds.size)) {
    console.log(`  ${pad(kind, 32)} ${pad(`${k.seeds.size} seeds`, 11)} ${pad(`${k.count} failures`, 14)} first: seed ${k.first}`);
  }
  const sanitizer = results.reduce((n, r) => n + r.failures.filter((f) => /^(asan|ubsan|lsan|leak)/.test(f.kind)).length, 0);
  console.log('');
  console.log(`ASan/UBSan reports: ${sanitizer}${runtime ? '' : ' (not a sanitizer build)'}`);
  console.log('');
  const distinct = [...bySig.values()].sort((a, b) => b.seeds.size - a.seeds.size || a.kind.localeCompare(b.kind));
  const shown = Number(env.FUZZ_SHOW ?? 40);
  console.log(`distinct failures: ${distinct.length} (kind | what | seeds | first seen), each with the command that replays it:`);
  for (const s of distinct.slice(0, shown)) {
    console.log(`  ${s.kind} | ${s.sig} | ${s.seeds.size} | ${s.detail.slice(0, 160)}`);
    console.log(`      ${replayCommand(s.seed, Math.max(1, s.op + 1))}`);
  }
  if (distinct.length > shown) console.log(`  ... ${distinct.length - shown} more in results.json (FUZZ_SHOW=N lists more)`);
  fs.writeFileSync(path.join(outDir, 'results.json'), JSON.stringify(results, null, 1));
  console.log('');
  console.log(`per-seed results: ${path.join(outDir, 'results.json')}; logs of failing seeds: ${outDir}/seed-*/`);
  process.exitCode = failing.length ? 1 : 0;
}

launch();
