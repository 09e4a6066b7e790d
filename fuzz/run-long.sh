#!/usr/bin/env bash
# A long fuzzing session, on as many cores as the machine has.
# Usage: fuzz/run-long.sh [HOURS]   (default 8)
#
# Each target gets HOURS of wall time with one job per core (so HOURS x cores CPU-hours in
# all). Afterwards:
#   - fuzz/findings/<target>/ holds every crash, timeout or out-of-memory input. Minimise one
#     with  build-fuzz/fuzz/gif_fuzz_<target> -minimize_crash=1 -runs=100000 FILE ,
#     fix the cause, and commit the input as fuzz/regressions/<target>/issue-what.gif (the
#     replay test picks it up) with a test in test/cpp/ that shows the fault;
#   - build-fuzz/corpus/<target>/ holds the grown corpus. To keep what it adds, merge it into
#     the committed one:
#       build-fuzz/fuzz/gif_fuzz_<target> -merge=1 fuzz/corpus/<target> build-fuzz/corpus/<target>
# The second configuration adds -fsanitize=unsigned-integer-overflow (products such as
# width x height x 4 that wrap):
#   GIF_FUZZ_BUILD_DIR=build-fuzz-uio \
#   GIF_FUZZ_SANITIZE=address,undefined,unsigned-integer-overflow fuzz/run-long.sh 2
set -euo pipefail
cd "$(dirname "$0")/.."
hours=${1:-8}
exec fuzz/run.sh "$((hours * 3600))" "$(nproc)"
