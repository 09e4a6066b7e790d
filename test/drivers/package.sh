#!/usr/bin/env bash
# The package as a user gets it. Packs the tarball (prepack builds the prebuilt binary), checks
# what it holds, and installs it into a new project with a PATH that has node and npm but no
# compiler, CMake or make; there it decodes every fixture through require and through import,
# compared with the local build, and runs the command line tool. Then the source fallback: a
# prebuilt binary that does not load is replaced by a source build, and with no prebuilt binary
# and no compiler the install fails naming what it needs.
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
npm pack --pack-destination "$work" >"$work/pack.log" 2>&1 || { cat "$work/pack.log"; fail 'npm pack failed'; }
grep -E 'GLIBC_|^prebuilt binary|package size|unpacked size|total files' "$work/pack.log"
tgz=$(echo "$work"/gif-addon-*.tgz)
[[ -f $tgz ]] || fail "no tarball in $work"
tar -tzf "$tgz" | sed 's#^package/##' | sort >"$work/contents"
grep -qx "$prebuilt" "$work/contents" || fail "the tarball has no $prebuilt"
stray=$(grep -vE '^(package\.json|README\.md|LICENSE|index\.(js|mjs|d\.ts|d\.mts)|lib/[^/]+\.(js|d\.ts)|bin/[^/]+\.js|prebuilds/[^/]+/[^/]+\.node|src/.+\.(cpp|h|map)|cmake/[^/]+\.cmake|CMakeLists\.txt|scripts/(build|install)\.js)$' "$work/contents" || true)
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
start=$(date +%s%N)
bare npm install --no-audit --no-fund --prefer-offline "$tgz" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail 'npm install of the tarball failed without a compiler'; }
echo "installed without a compiler, CMake or make in $((($(date +%s%N) - start) / 1000000)) ms"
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

# A prebuilt binary that does not load: the install builds from source (the full PATH).
printf 'not a shared object\n' >"$pkg/$prebuilt"
npm rebuild gif-addon --foreground-scripts >"$work/rebuild.log" 2>&1 ||
  { cat "$work/rebuild.log"; fail 'the source build after a broken prebuilt binary failed'; }
grep -q 'does not load here.*; building from source' "$work/rebuild.log" ||
  { cat "$work/rebuild.log"; fail 'the rebuild did not say why it built from source'; }
[[ $(loaded) == "$pkg/build/Release/gif_addon.node" ]] || fail "after the source build the loader takes $(loaded)"
bare node -e "const m = require('gif-addon'); $summary" "$fixtures" | diff -u "$work/expected" - ||
  fail 'the source build in the project decodes otherwise than the local build'
echo 'a prebuilt binary that does not load: built from source, and that build decodes as the local one'

# No prebuilt binary for this system and no compiler: the install fails and names what it needs.
rm -rf "$pkg/build" "$pkg/prebuilds"
if bare npm rebuild gif-addon --foreground-scripts >"$work/missing.log" 2>&1; then
  fail 'the install without a prebuilt binary or a compiler succeeded'
fi
grep -q 'no prebuilt binary for linux-x64' "$work/missing.log" && grep -q 'CMake 3.20' "$work/missing.log" ||
  { cat "$work/missing.log"; fail 'the failed install does not name what is missing'; }
echo "no prebuilt binary and no compiler: the install fails with"
grep -E 'no prebuilt|cmake|CMake' "$work/missing.log" | sed 's/^/  /'
echo 'package: passed'
