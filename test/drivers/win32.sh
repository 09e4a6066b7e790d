#!/usr/bin/env bash
# The win32-x64 stage of CI, on Linux: the prebuilt DLL cross-built with MinGW-w64 and checked
# (system DLLs alone, NODE.EXE delay-loaded, one export), the installed tarball's smoke test on
# the real node.exe under wine (test/drivers/package-win32.sh), then the JavaScript suite on
# node.exe against a cross-built variant with the test hooks, in build-win32/. Installs
# nothing; node.exe comes from npm through test/drivers/fetch-node.sh, the wine prefix is made
# by test/drivers/wine-node.sh. Skipped there, with their reasons: the tests that need FIFOs,
# /dev/zero, /proc or sh.
# Usage: test/drivers/win32.sh (after npm ci)
# Needs (apt): cmake make g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
start=$(date +%s)
stage() { echo "== win32-x64: $* (at $(($(date +%s) - start)) s)"; }

stage 'the prebuilt DLL and the installed tarball on node.exe'
test/drivers/package-win32.sh

stage 'the test variant (build-win32/)'
cmake -S . -B build-win32 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DNODE_API_HEADERS_DIR="$(node -p "require('node-api-headers').include_dir")" \
  -DGIF_TEST_HOOKS=ON -DGIF_WERROR=ON >/dev/null
cmake --build build-win32 --parallel "$(nproc)" >/dev/null
node scripts/check-binary.js build-win32/gif_addon.node

stage 'the JavaScript suite on node.exe'
# Windows paths: a path from / would be taken on the drive of the working directory.
addon="Z:$root/build-win32/gif_addon.node"
if [[ -f test/run-js.js ]]; then
  runner=(test/run-js.js)
else
  runner=(--test test/js/*.test.js)
fi
GIF_ADDON=$addon GIF_ADDON_PATH=$addon test/drivers/wine-node.sh "${runner[@]}" >build-win32/suite.tap 2>&1 ||
  { cat build-win32/suite.tap; echo 'win32-x64: the JavaScript suite failed on node.exe' >&2; exit 1; }
grep -E '^# (tests|pass|fail|skipped)' build-win32/suite.tap
grep -E '# SKIP' build-win32/suite.tap | sed 's/^ *ok [0-9]* - /  skipped: /' | sort -u
stage "passed in $(($(date +%s) - start)) s"
