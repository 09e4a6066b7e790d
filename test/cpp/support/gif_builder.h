#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "support/lzw_encoder.h"

namespace gif::test {

// Writes GIF files block by block, with raw hooks for malformed streams.
class GifBuilder {
 public:
  GifBuilder& header(std::string_view version = "89a");
  // Logical screen descriptor; `packed` is written as given.
  GifBuilder& screen(uint16_t width, uint16_t height, uint8_t packed = 0, uint8_t background = 0,
                     uint8_t aspect = 0);
  // A colour table of 2^(size+1) entries, entry k = (k, k+1, k+2).
  GifBuilder& color_table(uint8_t size_field);
  GifBuilder& gce(uint8_t packed, uint16_t delay, uint8_t transparent);
  // Image descriptor; a local table is written when local_size >= 0.
  GifBuilder& descriptor(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                         bool interlaced = false, int local_size = -1);
  // Minimum code size, then the encoded indices in sub-blocks.
  GifBuilder& image_data(std::span<const uint8_t> indices, uint8_t min_code_size = 2,
                         std::size_t chunk = 255);
  GifBuilder& image_data(std::initializer_list<uint8_t> indices, uint8_t min_code_size = 2) {
    return image_data(std::span<const uint8_t>(indices.begin(), indices.size()), min_code_size);
  }
  GifBuilder& raw(std::initializer_list<uint8_t> bytes);
  GifBuilder& raw(std::span<const uint8_t> bytes);
  GifBuilder& trailer();

  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

 private:
  void u16(uint16_t v);
  std::vector<uint8_t> bytes_;
};

}  // namespace gif::test
