#!/usr/bin/env bash
# The package as a user gets it. Packs the tarball (prepack builds the prebuilt binaries), checks
# what it holds and that it has no install script, and installs it into a new project with a PATH
# that has node and npm but no compiler, CMake or make, with and without --strict-allow-scripts,
# each printing no npm warning; there it decodes every fixture through require and through
# import, compared with the local build, and runs the command line tool. Then the explicit source
# build: `npx gif-addon-build` makes a local build the loader takes, and without a compiler it
# fails naming what it needs.
# Usage: test/drivers/package.sh (Linux x64 with glibc, after npm ci and a local build)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=$(mktemp -d /tmp/gif-addon-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package: $*" >&2
  exit 1
}
prebuilt=prebuilds/linux-x64/node.napi.glibc.node
# The local build is what the package's decodes are compared with.
[[ -e build/Release/gif_addon.node ]] || fail 'no local build in build/: run npm ci or npm run build first'

# The tarball, and nothing in it but what a user needs.
# GIF_TARBALL names one packed already (CI packs once for every stage).
if [[ -n ${GIF_TARBALL:-} ]]; then
  tgz=$(readlink -f "$GIF_TARBALL")
else
  npm pack --pack-destination "$work" >"$work/pack.log" 2>&1 || { cat "$work/pack.log"; fail 'npm pack failed'; }
  grep -E 'GLIBC_|^prebuilt binary|package size|unpacked size|total files' "$work/pack.log"
  tgz=$(echo "$work"/gif-addon-*.tgz)
fi
[[ -f $tgz ]] || fail "no tarball in $work"
tar -tzf "$tgz" | sed 's#^package/##' | sort >"$work/contents"
grep -qx "$prebuilt" "$work/contents" || fail "the tarball has no $prebuilt"
stray=$(grep -vE '^(package\.json|README\.md|LICENSE|index\.(js|mjs|d\.ts|d\.mts)|lib/[^/]+\.(js|d\.ts)|bin/[^/]+\.js|prebuilds/[^/]+/[^/]+\.(node|wasm)|src/.+\.(cpp|h|map)|cmake/[^/]+\.cmake|CMakeLists\.txt|scripts/build\.js)$' "$work/contents" || true)
[[ -z $stray ]] || fail "the tarball holds files users do not need: $stray"

# A PATH with node, npm, npx and sh alone.
bin="$work/bin"
mkdir -p "$bin"
for tool in node npm npx sh; do ln -s "$(readlink -f "$(command -v "$tool")")" "$bin/$tool"; done
for tool in cc gcc g++ c++ clang clang++ clang-16 cmake make; do
  if PATH=$bin command -v "$tool" >/dev/null; then fail "$tool is on the stripped PATH"; fi
done
bare() { env PATH="$bin" "$@"; }

proj="$work/project"
mkdir -p "$proj"
cd "$proj"
bare npm init -y >/dev/null
grep -q '"install"\|"preinstall"\|"postinstall"' <(tar -xOzf "$tgz" package/package.json) &&
  fail 'the packed package.json has an install script'
# Installed twice: as npm does by default and with the policy that refuses install scripts.
for strict in false true; do
  rm -rf node_modules package-lock.json
  start=$(date +%s%N)
  bare npm install --no-audit --no-fund --prefer-offline --strict-allow-scripts=$strict "$tgz" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "npm install --strict-allow-scripts=$strict of the tarball failed without a compiler"; }
  ! grep -i 'warn' "$work/install.log" || fail "npm install --strict-allow-scripts=$strict printed a warning"
  echo "installed without a compiler, CMake or make, --strict-allow-scripts=$strict, no npm warning," \
    "in $((($(date +%s%N) - start) / 1000000)) ms"
done
pkg="$proj/node_modules/gif-addon"
[[ ! -e $pkg/build ]] || fail 'the install built from source'

# What the loader takes, and the decode of every fixture against the local build.
loaded() { bare node -e 'console.log(require(require.resolve("node-gyp-build", { paths: [process.argv[1]] })).resolve(process.argv[1]))' "$pkg"; }
[[ $(loaded) == "$pkg/$prebuilt" ]] || fail "the loader takes $(loaded), not the prebuilt binary"
summary='
  const crypto = require("node:crypto");
  const fs = require("node:fs");
  const path = require("node:path");
  const dir = process.argv.at(-1);
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith(".gif")).sort()) {
    try {
      const gif = m.Decoder.decodePath(path.join(dir, name));
      const h = crypto.createHash("sha256");
      for (const f of gif.frames) h.update(f.decode());
      for (const s of m.compose(gif)) h.update(s.data);
      console.log(`${name}: GIF${gif.version}, ${gif.frames.length} frames, pixels ${h.digest("hex").slice(0, 16)}`);
    } catch (e) {
      console.log(`${name}: ${e.code ?? e.name}: ${e.message}`);
    }
  }'
fixtures="$root/test/fixtures"
node -e "const m = require('$root'); $summary" "$fixtures" >"$work/expected"
bare node -e "const m = require('gif-addon'); $summary" "$fixtures" >"$work/require"
bare node --input-type=module -e "import * as m from 'gif-addon'; import { createRequire } from 'node:module';
  const require = createRequire(import.meta.url); $summary" "$fixtures" >"$work/import"
diff -u "$work/expected" "$work/require" || fail 'require("gif-addon") decodes otherwise than the local build'
diff -u "$work/expected" "$work/import" || fail 'import from "gif-addon" decodes otherwise than the local build'
echo "require and import: $(wc -l <"$work/require") fixtures decoded as the local build decodes them"
bare npx --no gif-addon info "$fixtures/anim-optimized.gif" >"$work/cli"
node "$root/bin/gif-addon.js" info "$fixtures/anim-optimized.gif" | diff -u - "$work/cli" ||
  fail 'npx gif-addon info prints otherwise than the local build'
echo "npx gif-addon info: $(head -1 "$work/cli")"
node "$root/scripts/check-binary.js" "$pkg/$prebuilt"

# The loader's choice, as the package exports it, and no warning of any kind on loading.
bare node -e 'const m = require("gif-addon"); console.log(JSON.stringify(m.build))' >"$work/build" 2>"$work/load.err"
[[ $(cat "$work/build") == '{"type":"native","target":"linux-x64","source":"prebuilt"}' ]] ||
  fail "the package says it loaded $(cat "$work/build")"
[[ ! -s $work/load.err ]] || { cat "$work/load.err"; fail 'loading the package printed something'; }

# The explicit source build (the full PATH): a local build, which the loader takes first.
(cd "$proj" && npx --no gif-addon-build >"$work/source.log" 2>&1) ||
  { cat "$work/source.log"; fail 'npx gif-addon-build failed'; }
[[ $(loaded) == "$pkg/build/Release/gif_addon.node" ]] || fail "after the source build the loader takes $(loaded)"
bare node -e "const m = require('gif-addon'); if (m.build.source !== 'local') throw new Error(JSON.stringify(m.build)); $summary" \
  "$fixtures" | diff -u "$work/expected" - || fail 'the source build in the project decodes otherwise than the local build'
echo 'npx gif-addon-build: a local build, which the loader takes, and it decodes as the local one'

# No compiler: the source build fails and names what it needs.
rm -rf "$pkg/build"
if (cd "$proj" && bare npx --no gif-addon-build >"$work/missing.log" 2>&1); then
  fail 'npx gif-addon-build succeeded without cmake'
fi
grep -q 'CMake 3.20' "$work/missing.log" || { cat "$work/missing.log"; fail 'the failed source build does not name what is missing'; }
echo "npx gif-addon-build without a compiler fails with"
sed 's/^/  /' "$work/missing.log"
echo 'package: passed'
