// Decodes and renders one file N times (default 1): gif::decode_internal, then gif::render of
// every frame, as the "whole" benchmark does. Small enough to run under
// valgrind --tool=callgrind; prints the pixel count so instructions per pixel follow.
#include <cstdio>
#include <cstdlib>

#include "core/parser.h"
#include "core/render.h"
#include "files.h"
#include "testing/decoded.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.gif [N]\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> bytes = gif::bench::read_file(argv[1]);
  const long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1;
  std::size_t pixels = 0;
  for (long i = 0; i < n; ++i) {
    const auto gif = gif::decode_internal(bytes);
    if (!gif) {
      std::fprintf(stderr, "%s: %s\n", argv[1], gif.error().reason.c_str());
      return 1;
    }
    for (const auto& frame : gif->frames) {
      const auto block = gif::render(frame);
      if (!block) return 1;
      pixels += frame.indexStream.size();
    }
  }
  std::printf("pixels %zu\n", pixels);
  return 0;
}
