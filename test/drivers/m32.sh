#!/usr/bin/env bash
# Builds the library, the addon and the C++ suite for 32-bit x86 (-m32) and runs the suite, in
# build-m32/. The addon is only compiled: a 64-bit node cannot load it.
# Needs g++ able to build -m32 programs and the i386 builds of GoogleTest and giflib (Debian:
# lib32stdc++-12-dev, libc6-dev-i386, linux-libc-dev:i386, libgtest-dev:i386, libgif-dev:i386;
# g++-multilib also serves, but conflicts with the cross compilers); installs nothing itself.
set -euo pipefail
cd "$(dirname "$0")/../.."

export CXX=${CXX_M32:-g++}
if ! echo 'int main() {}' | "$CXX" -m32 -x c++ - -o /dev/null 2>/dev/null; then
  echo "$CXX cannot build -m32 programs (Debian: lib32stdc++-12-dev libc6-dev-i386 linux-libc-dev:i386)" >&2
  exit 1
fi

# i386-linux-gnu: where find_package looks for the i386 GoogleTest and giflib, which the
# compiler's own search path for -m32 does not name.
node scripts/build.js --tests --build-dir build-m32 \
  -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu >/dev/null

# Byte 4 of an ELF file is its class: 1 for 32-bit. A build that quietly came out 64-bit fails.
for artefact in build-m32/gif_tests build-m32/gif_addon.node; do
  if [[ $(od -An -t u1 -j 4 -N 1 "$artefact" | tr -d ' ') != 1 ]]; then
    echo "$artefact is not a 32-bit ELF file" >&2
    exit 1
  fi
done

ctest --test-dir build-m32 --output-on-failure -j6
