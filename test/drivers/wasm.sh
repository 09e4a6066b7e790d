#!/usr/bin/env bash
# The WebAssembly stage: builds prebuilds/wasm32-wasi/gif_addon.wasm (scripts/prebuild.js, which
# checks its imports and exports) and a variant with the test hooks in build-wasm32/, runs the
# JavaScript suite against that variant through the loader's WebAssembly fallback
# (GIF_ADDON_FORCE_WASM=1: no native build is loaded, by the package or by the tests), and runs
# bench/wasm-bench.mjs once as a smoke test when the benchmark inputs are there (bench/data/, or
# GIF_BENCH_DATA; build/bench/gif_bench_gen writes them). Prints the module's size and the time.
# Needs (Debian): clang-16 lld-16 wasi-libc libc++-16-dev-wasm32 libclang-rt-16-dev-wasm32 cmake,
# and the npm packages of package.json (emnapi among the development ones); installs nothing.
# Usage: test/drivers/wasm.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
jobs=${JOBS:-2}

node scripts/prebuild.js --target wasm32-wasi

cmake -S . -B build-wasm32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/wasm32-wasi.cmake \
  -DCMAKE_BUILD_TYPE=Release -DNODE_API_HEADERS_DIR="$(node -p "require('node-api-headers').include_dir")" \
  -DGIF_TEST_HOOKS=ON -DGIF_WERROR=ON >/dev/null
cmake --build build-wasm32 --parallel "$jobs" >/dev/null
built=$((SECONDS - start))

wasm=$PWD/build-wasm32/gif_addon.wasm
GIF_ADDON=$wasm GIF_ADDON_PATH=$wasm GIF_ADDON_FORCE_WASM=1 node test/run-js.js --test-concurrency="$jobs"
tested=$((SECONDS - start - built))

data=${GIF_BENCH_DATA:-bench/data}
if [[ -f $data/photo-1920x1080.gif ]]; then
  node bench/wasm-bench.mjs --runs 1 --only photo
else
  echo "bench smoke skipped: no benchmark inputs in $data (build/bench/gif_bench_gen writes them)"
fi
echo "wasm32-wasi: prebuilds/wasm32-wasi/gif_addon.wasm $(stat -c %s prebuilds/wasm32-wasi/gif_addon.wasm) bytes;" \
  "build ${built} s, suite ${tested} s, stage $((SECONDS - start)) s"
