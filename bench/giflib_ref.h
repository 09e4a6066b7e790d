#pragma once
// giflib as the in-process reference: DGifSlurp from memory, then each frame's indices through a
// 256-entry RGBA table, the same output (and byte accounting) as gif::render.

#include <gif_lib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace gif::bench {

struct FreeBytes {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeBytes>;

struct GiflibFrames {
  std::vector<Bytes> rgba;  // one block per image, width * height * 4 bytes
  std::vector<std::size_t> sizes;
  bool ok = false;
};

// Opens a slurped file from memory; nullptr when giflib refuses it. Close with DGifCloseFile.
GifFileType* giflib_slurp(std::span<const uint8_t> bytes);

// DGifSlurp + palette to RGBA of every image.
GiflibFrames giflib_decode_rgba(std::span<const uint8_t> bytes);

}  // namespace gif::bench
