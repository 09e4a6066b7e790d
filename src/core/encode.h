#pragma once
// Records to the bytes of a GIF file: every field checked against what the format can hold
// first, then the file written block by block (LZW_ENCODE.md says how the image data is coded).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/limits.h"
#include "core/lzw_encode.h"
#include "model/error.h"
#include "model/gif.h"

namespace gif {

struct EncodeOptions {
  // Each frame's image and the logical screen, as check_pixel_limits counts them.
  uint64_t max_pixels = kNoPixelLimit;
  // The threads the frames are coded on, the caller's included.
  unsigned threads = 1;
  // A frame whose codes were read from a file and whose descriptor still has the width, height
  // and interlace flag they were read with is written with those codes and their minimum code
  // size, as read.
  bool copy_codes = true;
  ClearPolicy policy = ClearPolicy::Deferred;
};

// A file as written: the pieces in order (the header, each frame, the end), `size` bytes in all.
struct EncodedGif {
  std::vector<std::vector<uint8_t>> parts;
  std::size_t size = 0;

  // Writes the pieces one after the other into `out`, which holds `size` bytes.
  void copy_to(std::span<uint8_t> out) const noexcept;
  [[nodiscard]] std::vector<uint8_t> joined() const;
};

// Fails with kind Argument, naming the frame and the field, when a record holds a value the
// format cannot store: "Frame 3: gcd.delayTime 70000 does not fit in 16 bits".
[[nodiscard]] Status check_encodable(const Gif& gif);

// Checks the records (check_encodable, then the pixel limit) and writes the file: all or
// nothing, "out of memory" when an allocation fails.
[[nodiscard]] Result<EncodedGif> encode_gif(const Gif& gif,
                                            const EncodeOptions& options = {}) noexcept;

}  // namespace gif
