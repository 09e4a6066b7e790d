#include "core/split.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/index_stream.h"
#include "core/lzw_fast.h"
#include "core/lzw_runs.h"

namespace gif {
namespace {

// A split stream's runs hold at least this many codes, and a run's block at least this many
// values.
constexpr std::size_t kRunCodes = std::size_t{1} << 14;
constexpr std::size_t kRunValues = std::size_t{1} << 16;

// One run decoded into a block of its own, as large as a guess of its values.
struct RunBlock {
  std::unique_ptr<uint8_t[]> values;
  std::size_t capacity = 0;
  LzwRunDecoded decoded;
};

// Places runs decoded apart in order, from the first, while each starts where the one before
// it ended (at its boundary): their values are then the image's. A run whose block was too
// small for it, once placed, decodes on into `out` itself, to the end of the image. Returns
// how many values were placed, or none when a run cannot be decoded apart or was guessed
// wrong.
std::optional<std::size_t> place_runs(const FramePixels& pixels, std::span<const LzwRun> runs,
                                      std::span<RunBlock> blocks, std::span<uint8_t> out,
                                      std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < runs.size() && at < n; ++i) {
    const LzwRunDecoded& d = blocks[i].decoded;
    if (d.end == LzwRunEnd::Bail || d.end == LzwRunEnd::Overrun) return std::nullopt;
    if (d.end == LzwRunEnd::Full && blocks[i].capacity < n - at) {
      // From this run's first code through every later one.
      const LzwRun rest_of_image{.bit = runs[i].bit, .end_bit = SIZE_MAX, .codes = 0};
      const LzwRunDecoded rest =
          decode_lzw_run(pixels.bytes, pixels.minCodeSize, rest_of_image, out.subspan(at, n - at));
      if (rest.end == LzwRunEnd::Bail || rest.end == LzwRunEnd::Overrun) return std::nullopt;
      return at + rest.produced;
    }
    const std::size_t take = std::min(d.produced, n - at);
    std::memcpy(out.data() + at, blocks[i].values.get(), take);
    at += take;
    if (d.end != LzwRunEnd::Boundary) break;  // the codes stop here, or the image is full
  }
  return at;
}

}  // namespace

// The runs are first guessed from the first two clears, then, should the guess not hold, found
// code by code.
Result<bool> decode_split(const FramePixels& pixels, std::span<uint8_t> out, Workers& workers,
                          std::size_t zero_from) {
  const std::size_t n = index_count(pixels);
  for (const bool guess : {true, false}) {
    const std::vector<LzwRun> runs =
        guess ? guess_lzw_runs(pixels.bytes, pixels.minCodeSize, kRunCodes)
              : find_lzw_runs(pixels.bytes, pixels.minCodeSize, kRunCodes);
    if (runs.size() < 2) continue;
    std::vector<RunBlock> blocks(runs.size());
    const double total_bits = static_cast<double>(pixels.bytes.size()) * 8;
    GIF_TRY(workers.parallel_for(runs.size(), [&](std::size_t i, unsigned) {
      RunBlock& block = blocks[i];
      // Twice the run's share of the values by its share of the bits, or four values a code,
      // whichever is more: a block too small still gives its values (see place_runs).
      const std::size_t bits =
          std::min<std::size_t>(runs[i].end_bit, pixels.bytes.size() * 8) - runs[i].bit;
      const auto share = static_cast<std::size_t>(2.0 * static_cast<double>(n) *
                                                  static_cast<double>(bits) / total_bits);
      block.capacity = std::min(n, std::max({share, runs[i].codes * 4, kRunValues}));
      block.values = std::make_unique_for_overwrite<uint8_t[]>(block.capacity);
      block.decoded = decode_lzw_run(pixels.bytes, pixels.minCodeSize, runs[i],
                                     {block.values.get(), block.capacity});
    }));
    const std::optional<std::size_t> placed = place_runs(pixels, runs, blocks, out, n);
    if (!placed) continue;
    const std::size_t dirty = std::min(n, std::max(zero_from, *placed + kLzwSlack));
    if (dirty > *placed) std::memset(out.data() + *placed, 0, dirty - *placed);
    return true;
  }
  return false;
}

Result<std::size_t> decode_stored(const FramePixels& pixels, std::span<uint8_t> out,
                                  Workers* workers, std::size_t zero_from) {
  const std::size_t n = index_count(pixels);
  if (workers != nullptr && workers->size() > 1 && n >= kSplitValues) {
    GIF_ASSIGN_OR_RETURN(const bool split, decode_split(pixels, out, *workers, zero_from));
    // A stream that splits holds codes for much of its values: taken as written throughout.
    if (split) return out.size();
  }
  return decode_stored_rows(pixels, out, zero_from);
}

}  // namespace gif
