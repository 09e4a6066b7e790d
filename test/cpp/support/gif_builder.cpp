/*
 * Appends GIF blocks to one growing byte vector in the order the methods are called, each call
 * returning the builder so that calls chain. Nothing checks the order, or that a packed field
 * agrees with the table written after it, so malformed files can be built as easily as valid ones.
 */
#include "support/gif_builder.h"

namespace gif::test {

GifBuilder& GifBuilder::header(std::string_view version) {
  bytes_.insert(bytes_.end(), {'G', 'I', 'F'});
  bytes_.insert(bytes_.end(), version.begin(), version.end());
  return *this;
}

GifBuilder& GifBuilder::screen(uint16_t width, uint16_t height, uint8_t packed, uint8_t background,
                               uint8_t aspect) {
  u16(width);
  u16(height);
  bytes_.insert(bytes_.end(), {packed, background, aspect});
  return *this;
}

GifBuilder& GifBuilder::color_table(uint8_t size_field) {
  // Size field 0 gives 2 entries and 7 gives 256. The components wrap at 8 bits, so entry 255 is
  // (255, 0, 1).
  const uint32_t entries = 2u << size_field;
  for (uint32_t k = 0; k < entries; ++k) {
    bytes_.insert(bytes_.end(), {static_cast<uint8_t>(k), static_cast<uint8_t>(k + 1),
                                 static_cast<uint8_t>(k + 2)});
  }
  return *this;
}

GifBuilder& GifBuilder::gce(uint8_t packed, uint16_t delay, uint8_t transparent) {
  // The block size of 4 covers packed, the two delay bytes and transparent; the closing 0x00 is
  // the block terminator.
  bytes_.insert(bytes_.end(), {0x21, 0xF9, 0x04, packed});
  u16(delay);
  bytes_.insert(bytes_.end(), {transparent, 0x00});
  return *this;
}

GifBuilder& GifBuilder::descriptor(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                                   bool interlaced, int local_size) {
  bytes_.push_back(0x2C);
  u16(left);
  u16(top);
  u16(width);
  u16(height);
  uint8_t packed = interlaced ? 0x40 : 0x00;
  // An interlaced image with local_size 2 gets 0x40 | 0x80 | 2 = 0xC2, and a table of 8 entries
  // follows.
  if (local_size >= 0) packed = static_cast<uint8_t>(packed | 0x80 | (local_size & 0x07));
  bytes_.push_back(packed);
  if (local_size >= 0) color_table(static_cast<uint8_t>(local_size));
  return *this;
}

GifBuilder& GifBuilder::image_data(std::span<const uint8_t> indices, uint8_t min_code_size,
                                   std::size_t chunk) {
  bytes_.push_back(min_code_size);
  const auto codes = lzw_encode(indices, min_code_size);
  const auto blocks = sub_blocks(codes, chunk);
  bytes_.insert(bytes_.end(), blocks.begin(), blocks.end());
  return *this;
}

GifBuilder& GifBuilder::raw(std::initializer_list<uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes);
  return *this;
}

GifBuilder& GifBuilder::raw(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

GifBuilder& GifBuilder::trailer() {
  bytes_.push_back(0x3B);
  return *this;
}

// Low byte first, as GIF stores its integers: 0x0102 is written as 02 01.
void GifBuilder::u16(uint16_t v) {
  bytes_.push_back(static_cast<uint8_t>(v));
  bytes_.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace gif::test
