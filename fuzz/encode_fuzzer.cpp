// Decodes one input, writes its records back and decodes the file written, trapping unless the
// second decode gives the first one's records: with the codes copied through, and with every
// image coded again under each clearing policy. Inputs whose frames hold more pixels than a
// budget are passed over: coding them is linear, and would spend the fuzzer's time there.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/encode.h"
#include "core/parser.h"
#include "core/sub_blocks.h"
#include "model/error.h"
#include "model/gif.h"
#include "testing/decoded.h"

namespace {

constexpr uint64_t kPixelBudget = uint64_t{1} << 20;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto parsed = gif::parse_structure(input);
  if (!parsed) return 0;
  uint64_t pixels = 0;
  for (const gif::Frame& f : parsed->gif.frames) pixels += gif::index_count(f.pixels);
  if (pixels > kPixelBudget) return 0;
  const auto first = gif::decode_internal(input);
  require(first.has_value());
  // Each image's codes in a block of their own, as the binding keeps them.
  std::vector<std::vector<uint8_t>> blocks;
  blocks.reserve(parsed->codes.size());
  for (const gif::ImageCodes& codes : parsed->codes) {
    std::vector<uint8_t>& block = blocks.emplace_back(codes.size);
    (void)gif::gather_sub_blocks(input, codes.pos, block);
    parsed->gif.frames[codes.frame].pixels.bytes = block;
  }
  const gif::EncodeOptions ways[] = {
      {.copy_codes = true},
      {.copy_codes = false, .policy = gif::ClearPolicy::Deferred},
      {.copy_codes = false, .policy = gif::ClearPolicy::WhenFull},
      {.copy_codes = false, .policy = gif::ClearPolicy::Never},
  };
  for (const gif::EncodeOptions& way : ways) {
    const auto file = gif::encode_gif(parsed->gif, way);
    if (!file) {
      // Decoded records always fit the format: only memory can fail.
      require(file.error().kind == gif::ErrorKind::Memory);
      continue;
    }
    const std::vector<uint8_t> bytes = file->joined();
    require(bytes.size() == file->size);
    const auto second = gif::decode_internal(bytes);
    require(second.has_value());
    require(*second == *first);
  }
  return 0;
}
