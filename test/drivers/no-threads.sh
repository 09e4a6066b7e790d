#!/usr/bin/env bash
# Builds the core without threads (-DGIF_THREADS=OFF: every task on the calling thread) with the
# C++ suite, checks that no object of the core included <thread>, and runs the suite. The addon is
# not built: node runs it on its own threads.
# Usage: test/drivers/no-threads.sh [GTEST_FILTER]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-no-threads
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DGIF_THREADS=OFF -DGIF_BUILD_TESTS=ON \
  -DGIF_WERROR=ON -DNODE_API_HEADERS_DIR= >/dev/null
cmake --build "$dir" --target gifcore gif_tests --parallel "${JOBS:-4}" >/dev/null
# The compiler's dependency lists name every header each object of the core read.
deps=$(find "$dir/CMakeFiles/gifcore.dir" -name '*.o.d')
[[ -n $deps ]] || { echo "no dependency lists under $dir/CMakeFiles/gifcore.dir" >&2; exit 1; }
if grep -lE '(/c\+\+/[0-9.]+/thread|/bits/std_thread\.h)( |$)' $deps; then
  echo "the objects above include <thread> in a build without threads" >&2
  exit 1
fi
echo "no object of the core includes <thread>"
"$dir/gif_tests" --gtest_filter="${1:-*}" --gtest_brief=1
