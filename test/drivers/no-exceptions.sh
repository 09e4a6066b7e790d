#!/usr/bin/env bash
# Builds the library, the addon and the C++ suite with -fno-exceptions (GIF_EXCEPTIONS=OFF), in
# build-noexcept/, and runs the suite. Without exceptions an allocation that fails inside the
# standard library ends the process, so the allocation-failure tests (allocation_failure_test.cpp
# and its failing operator new) are left out of that build; every other test runs. The addon is
# only built: the JavaScript suite's out-of-memory cases need the exception.
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=build-noexcept
node scripts/build.js --tests --build-dir "$dir" -DGIF_EXCEPTIONS=OFF >/dev/null

# Every translation unit of the build, the suite's included, was compiled without exceptions.
node -e '
  const units = require(process.argv[1]);
  const withExceptions = units.filter((u) => !/(^|\s)-fno-exceptions(\s|$)/.test(u.command));
  if (units.length === 0 || withExceptions.length > 0) {
    const files = withExceptions.map((u) => u.file).join(" ");
    console.error("compiled with exceptions:", files || "(no units)");
    process.exit(1);
  }
' "$PWD/$dir/compile_commands.json"

ctest --test-dir "$dir" --output-on-failure -j"${JOBS:-4}"
