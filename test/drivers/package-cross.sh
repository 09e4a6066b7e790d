#!/usr/bin/env bash
# The tarball on another target, as a user there gets it: installed into a new project with a
# PATH that has no compiler, CMake or make, then the target's own node (through a launcher: an
# emulator, say) loads the target's prebuilt binary and decodes every fixture through require,
# through import and through the command line, compared with what this machine's node (linux-x64)
# makes of the same install.
# Usage: test/drivers/package-cross.sh TARGET [TARBALL]
#   TARGET      a folder of prebuilds/ (linux-arm64, win32-x64, ...)
#   TARBALL     the package to install (or GIF_TARBALL); without it, npm pack of this tree (which must then hold
#               prebuilds/TARGET/, made by `node scripts/prebuild.js --target TARGET`)
#   GIF_TARGET_NODE  the command that runs the target's node, words split on spaces, e.g.
#               "qemu-aarch64-static -L /usr/aarch64-linux-gnu /path/to/node-linux-arm64/bin/node"
# Needs node and npm (linux-x64) and whatever GIF_TARGET_NODE runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
target=${1:?usage: test/drivers/package-cross.sh TARGET [TARBALL]}
[[ -n ${GIF_TARGET_NODE:-} ]] || { echo "package-cross: set GIF_TARGET_NODE to the command that runs $target's node" >&2; exit 2; }
read -r -a launcher <<<"$GIF_TARGET_NODE"
# The install is what is under test, not a build named by the environment.
unset GIF_ADDON_PATH GIF_ADDON
work=$(mktemp -d /tmp/gif-addon-package-cross.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package-cross ($target): $*" >&2
  exit 1
}

if [[ $# -ge 2 || -n ${GIF_TARBALL:-} ]]; then
  tgz=$(readlink -f "${2:-$GIF_TARBALL}")
else
  [[ -d prebuilds/$target ]] || fail "no prebuilds/$target: run node scripts/prebuild.js --target $target first"
  npm pack --pack-destination "$work" >"$work/pack.log" 2>&1 || { cat "$work/pack.log"; fail 'npm pack failed'; }
  tgz=$(echo "$work"/gif-addon-*.tgz)
fi
[[ -f $tgz ]] || fail "no tarball $tgz"
prebuilt=$(tar -tzf "$tgz" | sed -n "s#^package/\(prebuilds/$target/[^/]*\.node\)\$#\1#p")
[[ -n $prebuilt ]] || fail "the tarball has no binary in prebuilds/$target/"

# A PATH with node, npm, npx and sh alone (and the launcher's own programs, by absolute path).
bin="$work/bin"
mkdir -p "$bin"
for tool in node npm npx sh; do ln -s "$(readlink -f "$(command -v "$tool")")" "$bin/$tool"; done
for tool in cc gcc g++ c++ clang clang++ clang-16 cmake make; do
  if PATH=$bin command -v "$tool" >/dev/null; then fail "$tool is on the stripped PATH"; fi
done
launcher[0]=$(command -v "${launcher[0]}") || fail "${launcher[0]}: not found"
bare() { env PATH="$bin" "$@"; }
# The target's node, its output in files (some hosts' node cannot write to a pipe).
on_target() {
  local out=$1
  shift
  bare "${launcher[@]}" "$@" >"$out" 2>"$out.err" || { cat "$out" "$out.err"; fail "$target's node failed: $*"; }
  if [[ -s $out.err ]]; then cat "$out.err"; fail "$target's node printed on stderr: $*"; fi
}

proj="$work/project"
mkdir -p "$proj"
cd "$proj"
bare npm init -y >/dev/null
bare npm install --no-audit --no-fund --prefer-offline "$tgz" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail 'npm install of the tarball failed without a compiler'; }
pkg="$proj/node_modules/gif-addon"
[[ ! -e $pkg/build ]] || fail 'the install built from source'
echo "installed $(basename "$tgz") without a compiler, CMake or make"

# The binary the target's loader takes.
on_target "$work/loaded" -e 'console.log(require(require.resolve("node-gyp-build", { paths: [process.argv[1]] })).resolve(process.argv[1]))' "$pkg"
loaded=$(tr -d '\r' <"$work/loaded")
[[ $(readlink -f "$loaded") == $(readlink -f "$pkg/$prebuilt") ]] || fail "$target's loader takes $loaded, not $prebuilt"
on_target "$work/arch" -p '`${process.platform}-${process.arch}`'
[[ $(tr -d '\r' <"$work/arch") == "$target" ]] || fail "GIF_TARGET_NODE runs a node for $(cat "$work/arch"), not $target"

# Every fixture through require, import and the command line, against this machine's node.
summary="$root/test/drivers/decode-summary.js"
fixtures="$root/test/fixtures"
cjs="require(process.argv[1])(require('gif-addon'), process.argv[2])"
esm="import * as m from 'gif-addon'; import { createRequire } from 'node:module';
  createRequire(import.meta.url)(process.argv[1])(m, process.argv[2]);"
bare node -e "$cjs" "$summary" "$fixtures" >"$work/expected"
[[ $(grep -c 'pixels' "$work/expected") -gt 0 ]] || fail 'the linux-x64 install decodes no fixture'
on_target "$work/require" -e "$cjs" "$summary" "$fixtures"
on_target "$work/import" --input-type=module -e "$esm" "$summary" "$fixtures"
diff -u "$work/expected" <(tr -d '\r' <"$work/require") || fail "require('gif-addon') on $target decodes otherwise than on linux-x64"
diff -u "$work/expected" <(tr -d '\r' <"$work/import") || fail "import from 'gif-addon' on $target decodes otherwise than on linux-x64"
echo "require and import on $target: $(($(wc -l <"$work/require") - 1)) fixtures decoded as on linux-x64"
for args in "info --json $fixtures/anim-local-tables.gif" "info $fixtures/anim-optimized.gif"; do
  read -r -a words <<<"$args"
  bare node "$pkg/bin/gif-addon.js" "${words[@]}" >"$work/cli-expected"
  on_target "$work/cli" "$pkg/bin/gif-addon.js" "${words[@]}"
  diff -u "$work/cli-expected" <(tr -d '\r' <"$work/cli") || fail "gif-addon $args on $target prints otherwise than on linux-x64"
done
echo "gif-addon info on $target: $(head -1 "$work/cli-expected")"
echo "package-cross ($target): passed"
