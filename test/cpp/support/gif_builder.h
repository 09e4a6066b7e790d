#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace gif::test {

// LZW-encodes indices as a GIF encoder does: a clear code first, a clear whenever the table
// fills, an end code last. Returns the packed code bytes, not yet cut into sub-blocks.
std::vector<uint8_t> lzw_encode(std::span<const uint8_t> indices, uint8_t min_code_size);

// LZW-encodes indices with a clear code before every `every` codes after the first, or, with
// `jitter`, every `every` to `every + jitter` codes (as no table-filling encoder does), and an
// end code last. Returns the packed code bytes.
std::vector<uint8_t> lzw_encode_clearing(std::span<const uint8_t> indices, uint8_t min_code_size,
                                         std::size_t every, std::size_t jitter = 0);

// Cuts bytes into data sub-blocks of at most `chunk` bytes, with the terminator.
std::vector<uint8_t> sub_blocks(std::span<const uint8_t> data, std::size_t chunk = 255);

// Packs codes least significant bit first at the widths given, as an encoder writes them.
class CodeWriter {
 public:
  CodeWriter& put(uint32_t code, uint32_t width);
  // The packed bytes, the last partial byte included.
  [[nodiscard]] std::vector<uint8_t> bytes() const;
  // The packed bytes cut into data sub-blocks, with the terminator.
  [[nodiscard]] std::vector<uint8_t> sub_blocks() const { return test::sub_blocks(bytes()); }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;
};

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
