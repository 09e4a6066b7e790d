#!/usr/bin/env bash
# The package's entry points as publishing tools see them: publint (warnings count as errors)
# and @arethetypeswrong/cli on the tarball that `npm pack` makes, packed without the prepack
# step: the prebuilt binary has no part in the exports and their types.
# Usage: test/drivers/exports.sh (after npm ci), or npm run check:package
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$PWD/node_modules/.bin
work=$(mktemp -d /tmp/gif-addon-exports.XXXXXX)
trap 'rm -rf "$work"' EXIT
npm pack --ignore-scripts --pack-destination "$work" >"$work/pack.log" 2>&1 ||
  { cat "$work/pack.log"; echo 'exports: npm pack failed' >&2; exit 1; }
tgz=$(echo "$work"/gif-addon-*.tgz)
"$bin/publint" run --strict "$tgz"
"$bin/attw" --no-color --no-emoji "$tgz"
echo 'exports: passed'
