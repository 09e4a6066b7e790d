// Differential target: the fast LZW decoder against the reference one on the same data.
// Layout of an input: minimum code size (taken modulo 13, so 12 stands for every damaged size),
// pixel count as u16le, then a sub-block chain that runs to the end of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "decode/lzw.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto min_code_size = static_cast<uint8_t>(data[0] % 13);
  const std::size_t pixels = data[1] | std::size_t{data[2]} << 8;
  const std::span<const uint8_t> chain(data + 3, size - 3);

  // Both buffers are exactly as large as the contract allows, so ASan sees any write past it.
  std::vector<uint8_t> fast(pixels + gif::kLzwSlack, 0);
  std::vector<uint8_t> reference(pixels, 0);
  const auto a = gif::decompress(chain, 0, min_code_size, pixels, fast);
  const auto b = gif::decompress_reference(chain, 0, min_code_size, pixels, reference);

  require(a.has_value() == b.has_value());
  if (!a) {
    require(a.error().reason == b.error().reason);
    return 0;
  }
  require(a->end == b->end);
  require(a->produced == b->produced);
  require(a->produced <= pixels);
  require(std::equal(reference.begin(), reference.end(), fast.begin()));
  // Values past the decoded ones are zero, as the image's rows rely on.
  require(std::all_of(fast.begin() + static_cast<std::ptrdiff_t>(a->produced),
                      fast.begin() + static_cast<std::ptrdiff_t>(pixels),
                      [](uint8_t v) { return v == 0; }));
  return 0;
}
