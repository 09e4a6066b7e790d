#!/usr/bin/env bash
# The tarball on win32-x64, under wine with the real node.exe: packs it with the prebuilt
# win32-x64 binary beside linux-x64's, installs it into a new project (npm on Linux: the
# package's dependencies are JavaScript alone), and there decodes every fixture through
# require and through import, and runs the command line, on node.exe; each output is compared
# with the same project's on Linux x64, and the loader must have taken the prebuilt DLL.
# Usage: test/drivers/package-win32.sh [TARBALL]  (Linux x64, after npm ci; without TARBALL it
# runs scripts/prebuild.js --target win32-x64 and npm pack)
# Needs (apt): g++-mingw-w64-x86-64-posix wine64 wine (and what npm pack needs for linux-x64)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
wnode=$root/test/drivers/wine-node.sh
work=$(mktemp -d /tmp/gif-addon-package-win32.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package-win32: $*" >&2
  exit 1
}
prebuilt=prebuilds/win32-x64/node.napi.node

tgz=${1:-${GIF_TARBALL:-}}
if [[ -z $tgz ]]; then
  node scripts/prebuild.js --target win32-x64 >"$work/prebuild.log" 2>&1 ||
    { cat "$work/prebuild.log"; fail 'the win32-x64 build failed'; }
  grep -E '^gif_addon.node:|^prebuilt binary' "$work/prebuild.log"
  npm pack --pack-destination "$work" >"$work/pack.log" 2>&1 || { cat "$work/pack.log"; fail 'npm pack failed'; }
  tgz=$(echo "$work"/gif-addon-*.tgz)
fi
[[ -f $tgz ]] || fail "no tarball $tgz"
tar -tzf "$tgz" >"$work/contents"
grep -qx "package/$prebuilt" "$work/contents" || fail "the tarball has no $prebuilt"

proj="$work/project"
mkdir -p "$proj"
cd "$proj"
npm init -y >/dev/null
npm install --no-audit --no-fund --prefer-offline "$tgz" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail 'npm install of the tarball failed'; }
pkg="$proj/node_modules/gif-addon"
[[ ! -e $pkg/build ]] || fail 'the install built from source'

# What the loader takes on node.exe.
loaded=$("$wnode" -e 'console.log(require(require.resolve("node-gyp-build", { paths: [process.argv[1]] })).resolve(process.argv[1]))' "$pkg" | tr -d '\r')
[[ $loaded == *'\prebuilds\win32-x64\node.napi.node' ]] || fail "the loader takes $loaded on win32, not the prebuilt binary"

summary="$root/test/drivers/decode-summary.js"
printf '%s\n' "require('$summary')(require('gif-addon'), process.argv[2]);" >"$proj/by-require.js"
printf '%s\n' "import * as m from 'gif-addon';" "import { createRequire } from 'node:module';" \
  "createRequire(import.meta.url)('$summary')(m, process.argv[2]);" >"$proj/by-import.mjs"
fixtures="$root/test/fixtures"
node by-require.js "$fixtures" >"$work/expected"
"$wnode" by-require.js "$fixtures" | tr -d '\r' >"$work/require"
"$wnode" by-import.mjs "$fixtures" | tr -d '\r' >"$work/import"
diff -u "$work/expected" "$work/require" || fail 'require("gif-addon") on win32 decodes otherwise than on linux-x64'
diff -u "$work/expected" "$work/import" || fail 'import from "gif-addon" on win32 decodes otherwise than on linux-x64'
echo "require and import on win32: $(($(wc -l <"$work/require") - 1)) fixtures decoded as linux-x64 decodes them"

for args in "info $fixtures/anim-interlaced.gif --json" "info $fixtures/anim-optimized.gif"; do
  # shellcheck disable=SC2086
  node "$pkg/bin/gif-addon.js" $args >"$work/cli-linux"
  # shellcheck disable=SC2086
  "$wnode" "$pkg/bin/gif-addon.js" $args | tr -d '\r' >"$work/cli-win32"
  diff -u "$work/cli-linux" "$work/cli-win32" || fail "gif-addon $args prints otherwise on win32"
done
echo "gif-addon info on win32: $(head -1 "$work/cli-win32" | cut -c1-80)"
echo 'package-win32: passed'
