#!/bin/sh
# Regenerates the reference frames that test/js/compose.test.js compares `compose` with:
# ImageMagick's -coalesce of the animated fixtures and of the hand-made disposal-*.gif here.
# Needs Debian's imagemagick (ImageMagick 6.9); CI does not run it, the PNGs are committed.
set -eu
cd "$(dirname "$0")"
node make-gifs.js
rm -rf composed
mkdir composed
for gif in ../fixtures/anim-*.gif disposal-*.gif; do
  name=$(basename "$gif" .gif)
  convert "$gif" -coalesce +repage PNG32:"composed/$name-%d.png"
done
convert -version | head -n 1 >composed/VERSION
