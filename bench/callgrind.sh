#!/usr/bin/env bash
# Instructions per pixel of the core ("whole": decode_internal + render of every frame) on each
# benchmark input, counted by callgrind inside those two calls only (start-up and file reading
# are left out). Usage: bench/callgrind.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
driver="$build/bench/gif_bench_callgrind"
data="${GIF_BENCH_DATA:-$root/bench/data}"
out="$build/bench/callgrind"
mkdir -p "$out"
printf '%-22s %12s %14s %10s\n' input pixels instructions 'Ir/pixel'
for name in photo-1920x1080 interlaced-2048x1536 flat-3840x2160 anim-60x800x600; do
  pixels=$(valgrind --tool=callgrind --callgrind-out-file="$out/$name.out" \
    --toggle-collect='gif::decode_internal*' --toggle-collect='gif::render*' \
    "$driver" "$data/$name.gif" 1 2>"$out/$name.log" | awk '/^pixels/ {print $2}')
  ir=$(awk '/^summary:/ {print $2}' "$out/$name.out")
  awk -v n="$name" -v p="$pixels" -v i="$ir" 'BEGIN {printf "%-22s %12d %14d %10.2f\n", n, p, i, i / p}'
done
echo "per function: callgrind_annotate $out/NAME.out"
