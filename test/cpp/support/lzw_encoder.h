#pragma once
// The LZW encoder the tests and the benchmarks write image data with, and the pieces it is made
// of: a code packer and the cutting into data sub-blocks. Written apart from the decoders.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace gif::test {

// Packs codes least significant bit first at the widths given, as an encoder writes them.
class CodeWriter {
 public:
  CodeWriter& put(uint32_t code, uint32_t width);
  // The packed bytes, the last partial byte included.
  [[nodiscard]] std::vector<uint8_t> bytes() const;
  // The packed bytes cut into data sub-blocks, with the terminator.
  [[nodiscard]] std::vector<uint8_t> sub_blocks() const;

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;
};

// LZW-encodes indices (each below 2^min_code_size, which is 2 to 11) as a GIF encoder does: a
// clear code first, a clear whenever the table fills, an end code last. Returns the packed code
// bytes, not yet cut into sub-blocks.
std::vector<uint8_t> lzw_encode(std::span<const uint8_t> indices, uint8_t min_code_size);

// LZW-encodes indices with a clear code before every `every` codes after the first, or, with
// `jitter`, every `every` to `every + jitter` codes (as no table-filling encoder does); a full
// table stays full until the next clear. An end code last. Returns the packed code bytes.
std::vector<uint8_t> lzw_encode_clearing(std::span<const uint8_t> indices, uint8_t min_code_size,
                                         std::size_t every, std::size_t jitter = 0);

// Cuts bytes into data sub-blocks of at most `chunk` bytes, with the terminator.
std::vector<uint8_t> sub_blocks(std::span<const uint8_t> data, std::size_t chunk = 255);

}  // namespace gif::test
