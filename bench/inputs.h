#pragma once
// Deterministic benchmark inputs and the small GIF writer that writes them, its image data
// encoded by the tests' LZW encoder. Integer arithmetic only, so every machine writes the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gif::bench {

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

// The four benchmark inputs.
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
