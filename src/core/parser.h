#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/limits.h"
#include "model/error.h"
#include "model/gif.h"

namespace gif {

// What a caller allows a parse: the pixels of the screen and of each image, the input's bytes,
// and whether an input that ends early (or an application extension whose identifier is no
// UTF-8) fails the parse (strict) or ends it with what arrived and a stop record.
struct ParseOptions {
  uint64_t max_pixels = kNoPixelLimit;
  bool strict = true;
  uint64_t max_bytes = kNoByteLimit;
};

// Where one image's LZW codes lie in the input: the frame the image filled, its first data
// sub-block and the number of payload bytes its sub-blocks hold (see gather_sub_blocks).
struct ImageCodes {
  std::size_t frame = 0;
  std::size_t pos = 0;
  std::size_t size = 0;
};

// A file's structure: the records, whose Lzw pixels point at nothing yet, and where each
// image's codes lie. Images without pixels, or whose codes cannot decode to anything, have
// no entry.
struct ParsedGif {
  Gif gif;
  std::vector<ImageCodes> codes;
};

// Parses the complete bytes of one GIF file down to its data sub-blocks, which are walked but
// not decoded: every error that decoding can raise depends on the structure and the sub-block
// chains only. All or nothing: the records, or the GenericFailure error that names the first
// field the input lacks. A logical screen or an image of more than `max_pixels` pixels fails as
// soon as its size is read (decode/limits.h), before anything of it is allocated.
[[nodiscard]] Result<ParsedGif> parse_structure(std::span<const uint8_t> input,
                                                const ParseOptions& options) noexcept;
[[nodiscard]] Result<ParsedGif> parse_structure(std::span<const uint8_t> input,
                                                uint64_t max_pixels = UINT64_MAX) noexcept;

}  // namespace gif
