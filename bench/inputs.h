#pragma once
// Deterministic benchmark inputs and the small GIF encoder that writes them. Integer arithmetic
// only, so every machine writes the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gif::bench {

// LZW-encodes indices as giflib's encoder does: a clear code first, a clear as soon as the
// 4096-entry table is full, an end code last; codes packed least significant bit first.
std::vector<uint8_t> lzw_encode(std::span<const uint8_t> indices, uint8_t min_code_size);

// One image of an input, as the encoder wrote it: indices in display order.
struct SourceImage {
  uint16_t width = 0;
  uint16_t height = 0;
  bool interlaced = false;
  std::vector<uint8_t> palette;  // 3 bytes an entry; empty when the global table applies
  bool transparent = false;
  uint8_t transparent_index = 0;
  std::vector<uint8_t> indices;
};

struct SourceGif {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> global_palette;  // 3 bytes an entry, 2^k entries; may be empty
  std::vector<SourceImage> images;
};

// Writes a GIF89a file: the global table, a NETSCAPE loop block for animations, one graphic
// control extension and image descriptor per image, image data in sub-blocks of at most
// `chunk` bytes (255 as every encoder writes them; 1 for the sub-block benchmark).
std::vector<uint8_t> write_gif(const SourceGif& gif, std::size_t chunk = 255);

// The four inputs of issue 6.
SourceGif photo_1920x1080();       // dithered 256-colour plasma
SourceGif interlaced_2048x1536();  // the same kind, interlaced
SourceGif flat_3840x2160();        // 4 colours in large flat blocks
SourceGif anim_60x800x600();       // 60 frames, a local 256-colour table each, a transparent index

// A dithered 256-colour plasma of any size: the photo's kind, used by the sub-block benchmark.
SourceGif dithered(uint16_t width, uint16_t height);

struct NamedInput {
  std::string name;  // file name in bench/data, without ".gif"
  SourceGif (*make)();
};
std::span<const NamedInput> inputs();

}  // namespace gif::bench
