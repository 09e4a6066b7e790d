#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a while.
# Usage: fuzz/run.sh SECONDS_PER_TARGET [JOBS]   (CI runs it with a short time; see run-long.sh)
# GIF_FUZZ_TARGETS="decode index_stream" picks targets (default: all, one after the other).
# Findings land in fuzz/findings/<target>/; the grown corpus in build-fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?seconds per target}
jobs=${2:-$(nproc)}
build=${GIF_FUZZ_BUILD_DIR:-build-fuzz}
cxx=${CXX_FUZZ:-clang++-16}
sanitize=${GIF_FUZZ_SANITIZE:-address,undefined}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGIF_BUILD_FUZZ=ON -DGIF_SANITIZE="$sanitize" -DGIF_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$jobs" >/dev/null

# Index streams are calloc'd at width x height (up to 4 GiB of untouched address space). Under
# ASan every such block costs its shadow, so the fuzzer caps single allocations at 64 MiB and
# lets the decoder meet a failed allocation, which it must report as "out of memory". The
# replay test runs the full-size fixtures without ASan.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for target in ${GIF_FUZZ_TARGETS:-decode index_stream lzw compose summary chunks}; do
  corpus="$build/corpus/$target"
  findings="fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  case $target in
    decode | index_stream | summary | compose | chunks) seeds=(fuzz/corpus/decode test/fixtures) ;;
    *) seeds=(fuzz/corpus/$target) ;;
  esac
  dict=()
  [[ $target != lzw ]] && dict=(-dict=fuzz/gif.dict)
  echo "fuzzing $target for ${seconds}s with $jobs jobs"
  "$build/fuzz/gif_fuzz_$target" "${dict[@]}" -malloc_limit_mb=2048 -rss_limit_mb=4096 \
    -timeout=10 -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=0 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "${seeds[@]}" \
    >"$build/fuzz-$target.log" 2>&1 || status=1
  grep -E '^#[0-9]+: cov' "$build/fuzz-$target.log" | tail -1 || true
  if ((status)); then
    echo "fuzz target $target found an input: see $findings/ and $build/fuzz-$target.log"
    grep -E 'ERROR|SUMMARY' "$build/fuzz-$target.log" | head -5 || true
  fi
done
exit "$status"
