#!/usr/bin/env bash
# Random operations on the addon's JavaScript API (fuzz/js/random-ops.js), in parallel processes
# with consecutive seeds, against the ASan + UBSan build of the addon.
#
#   fuzz/js/run.sh SECONDS JOBS         run for SECONDS with JOBS processes at a time
#   fuzz/js/run.sh --replay SEED [OPS]  run one seed in the foreground, sanitizer output on stderr
#
# First build the ASan variant: test/drivers/variant.sh asan (it builds into
# build-variant-asan/build/). A short check: fuzz/js/run.sh 30 2. A long one, on a machine to
# spare: fuzz/js/run.sh 3600 12.
#
# Each process runs FUZZ_OPS operations (or stops at the end of the time), then the next seed
# starts; a process whose op runs longer than FUZZ_TIMEOUT seconds is killed and counted as a
# "timeout", one whose resident memory passes FUZZ_RSS_MB is killed by its watchdog and counted
# as "memory"; node runs with a heap of 1.5 GB, and a process that passes it ends in "v8-fatal".
# At the end the driver prints the seeds and operations run, the failures by kind, the number of
# sanitizer reports, and every distinct failure with the command that replays its first seed
# (the replay uses the same GIF_ADDON and FUZZ_ARGS). The logs of failing seeds (runner stderr,
# sanitizer reports, the op running at the end) stay in the output folder it names.
#
# Settings (environment):
#   GIF_ADDON     the .node to fuzz (default build-variant-asan/build/gif_addon.node); a build
#                 without sanitizers (build/gif_addon.node) runs without the ASan runtime
#   FUZZ_SEED     the first seed (default: from the clock; the table names every seed it used)
#   FUZZ_OPS      operations per process (default 1500)
#   FUZZ_TIMEOUT  seconds one op may run (default 60; ops take milliseconds, a process of 1500
#                 ops 30 to 60 s under ASan). A process busy in one op at the end of the time is
#                 waited for, so the run may last up to FUZZ_TIMEOUT longer than SECONDS
#   FUZZ_PROCESS_TIMEOUT  seconds one process may run (default 900)
#   FUZZ_RSS_MB   resident memory a process may reach (default 3072)
#   FUZZ_ARGS     more arguments for random-ops.js, e.g. '--copies 1 --exclude decodeAsync'
#   FUZZ_PROFILES rotate (default): of every 4 seeds, 2 run everything, 1 loads one copy of the
#                 package, 1 one copy and never detaches inputs, so that seeds get past the faults
#                 met within a few hundred ops; all: every seed runs everything
#   FUZZ_LEAKS=1  LeakSanitizer on, counting leaks that pass through the addon
#   FUZZ_TRACE=1  (--replay) print each op before it runs
#   FUZZ_OUT      output folder (default a new folder under $TMPDIR)
#   CXX_ASAN      the clang that names the ASan runtime (default clang++-16)
#
# Failure kinds: wrong-result (an answer that differs from the models), uncoded-error (an Error
# without a string code), illegal-invocation (the engine refused another copy's method on an
# instance), non-error-throw, cross-copy-code (a call mixing copies failed with another code than
# InvalidArg), unexpected-error (a call the models say succeeds failed), uncaught-exception,
# unhandled-rejection, never-settled (a promise that never settled), sync-throw (an asynchronous
# call threw instead of rejecting), asan ... / ubsan (sanitizer reports), v8-fatal, crash SIG...,
# exit N, timeout, memory, harness-error (a fault of the runner itself).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node fuzz/js/driver.js "$@"
