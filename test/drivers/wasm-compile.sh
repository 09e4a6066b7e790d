#!/usr/bin/env bash
# Compiles every source of the core, the platform layer and the binding for wasm32-wasi with
# clang 16, without exceptions and against WASI's libc++, which has no threads: objects only,
# nothing is linked. Any error or warning fails. Objects go to build-wasm/.
# Needs clang-16 and Debian's wasi-libc and libc++-16-dev-wasm32; installs nothing itself.
# Usage: test/drivers/wasm-compile.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

cxx=${CXX_WASM:-clang++-16}
libcxx=/usr/lib/llvm-16/include/wasm32-wasi/c++/v1
[[ -d $libcxx ]] || { echo "no libc++ for wasm32-wasi at $libcxx (Debian: libc++-16-dev-wasm32)" >&2; exit 1; }
[[ -f /usr/include/wasm32-wasi/stdlib.h ]] || { echo "no WASI libc headers (Debian: wasi-libc)" >&2; exit 1; }
napi=$(node -p "require('node-api-headers').include_dir")
# emnapi's headers (emnapi.h beside its node_api.h), as the WebAssembly build has them.
emnapi=node_modules/emnapi/include/node
[[ -f $emnapi/emnapi.h ]] || { echo "no emnapi headers at $emnapi (npm install: emnapi is a development dependency)" >&2; exit 1; }
version=$(node -p "require('./package.json').version")

flags=(--target=wasm32-wasi --sysroot=/usr -std=c++2b -O2 -fno-exceptions -DGIF_NO_THREADS
  -nostdinc++ -isystem "$libcxx" -isystem "$emnapi" -isystem "$napi" -Isrc
  -DNAPI_VERSION=8 "-DGIF_PACKAGE_VERSION=\"$version\""
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wimplicit-fallthrough
  -Werror)

# Windows' own files (src/platform/win32*.cpp) are for Windows alone.
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- 'src/*.cpp' |
  grep -v '^src/platform/win32' | sort -u)

out=build-wasm
rm -rf "$out"
mkdir -p "$out"
export cxx out
printf '%s\n' "${sources[@]}" |
  xargs -P "${JOBS:-4}" -I{} sh -c \
    'src=$1 && shift && mkdir -p "$out/${src%/*}" && "$cxx" "$@" -c "$src" -o "$out/$src.o"' \
    _ {} "${flags[@]}"

objects=$(find "$out" -name '*.o' | wc -l)
if ((objects != ${#sources[@]})); then
  echo "wasm32-wasi: $objects objects for ${#sources[@]} sources" >&2
  exit 1
fi
echo "wasm32-wasi, no exceptions, no threads: ${#sources[@]} sources compiled"
