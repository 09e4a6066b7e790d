// The parser fed in chunks against the whole-buffer parse, on one input: cut into chunks of 1
// byte, of sizes the input's own bytes pick, and of pseudo-random sizes seeded by its digest,
// strict and tolerant, it must give the same records and codes, the same error or the same stop
// record, also when a CodeSink takes the codes as they arrive; traps on the first difference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "core/parser.h"
#include "testing/chunked_parse.h"

namespace {

// Images past this many pixels are parsed with a pixel limit: the limit's error must then be
// the same too, and the fuzzer's time goes to the structure.
constexpr uint64_t kPixelLimit = uint64_t{1} << 20;

uint64_t digest(std::span<const uint8_t> input) {
  uint64_t h = 1469598103934665603u;
  for (const uint8_t b : input) h = (h ^ b) * 1099511628211u;
  return h;
}

std::vector<std::size_t> random_sizes(uint64_t seed) {
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 16; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // Mostly small pieces, now and then a large one.
    sizes.push_back(seed % 8 == 0 ? 1 + seed % 4096 : 1 + seed % 23);
  }
  return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::vector<std::size_t> own;
  for (std::size_t i = 0; i < size && i < 8; ++i) own.push_back(1 + data[i] % 31);
  const std::vector<std::vector<std::size_t>> chunkings = {{1}, own, random_sizes(digest(input))};
  for (const bool strict : {true, false}) {
    const gif::ParseOptions options{.max_pixels = kPixelLimit, .strict = strict};
    const gif::ParseOutcome want = gif::whole_parse(input, options);
    for (const auto& sizes : chunkings) {
      const std::string difference =
          gif::outcome_difference(want, gif::chunked_parse(input, options, sizes));
      if (!difference.empty()) {
        std::fprintf(stderr, "chunked parse differs (strict %d): %s\n", strict ? 1 : 0,
                     difference.c_str());
        __builtin_trap();
      }
    }
    // The codes handed to a CodeSink as they arrive are the codes the parser keeps.
    bool misuse = false;
    const std::string sunk = gif::outcome_difference(
        want, gif::sunk_parse(input, options, chunkings.back(), gif::SinkPlan{}, misuse));
    if (!sunk.empty() || misuse) {
      std::fprintf(stderr, "sunk parse differs (strict %d): %s%s\n", strict ? 1 : 0, sunk.c_str(),
                   misuse ? " (codes after the sink wanted no more)" : "");
      __builtin_trap();
    }
  }
  return 0;
}
