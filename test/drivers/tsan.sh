#!/usr/bin/env bash
# Builds the C++ suite alone with ThreadSanitizer (clang, -fsanitize=thread) and runs it: the
# PoolWork tests run what the thread pool does for the asynchronous calls (parse, fill, decode,
# render on shared records) on many threads at once. Only gif_tests is built: node cannot load a
# ThreadSanitizer build of the addon.
# Usage: test/drivers/tsan.sh [GTEST_FILTER]
#   default: every test but AnnouncedSize.*, whose 65535 x 65535 index streams the sanitizer's
#   allocator backs with memory (it costs address space only in the other builds), and the
#   allocation-failure tests, whose replacement operator new the sanitizer's own displaces
set -euo pipefail
cd "$(dirname "$0")/../.."
cxx=${CXX_TSAN:-clang++-16}
dir=build-tsan
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGIF_BUILD_TESTS=ON -DGIF_SANITIZE=thread -DNODE_API_HEADERS_DIR= >/dev/null
cmake --build "$dir" --target gif_tests --parallel "${JOBS:-6}" >/dev/null
TSAN_OPTIONS="halt_on_error=1:${TSAN_OPTIONS:-}" "$dir/gif_tests" --gtest_filter="${1:-*-AnnouncedSize.*:*AllocationFailure*:FailingAllocator.*}" --gtest_brief=1
