// Differential target: the fast LZW decoder against the reference one on the same data, and the
// same data split into runs at its clears, decoded through a window, and fed to LzwFeed in
// pieces cut at places the input picks.
// Layout of an input: minimum code size (taken modulo 13, so 12 stands for every damaged size),
// pixel count as u16le, then a sub-block chain that runs to the end of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/lzw.h"
#include "core/lzw_chain.h"
#include "core/lzw_fast.h"
#include "core/lzw_feed.h"
#include "core/lzw_runs.h"
#include "core/sub_blocks.h"
#include "support/lzw_reference.h"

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
  const auto a = gif::test::decompress(chain, 0, min_code_size, pixels, fast);
  const auto b = gif::test::decompress_reference(chain, 0, min_code_size, pixels, reference);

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

  // The same codes split at clears, found and guessed, decoded run by run in order into blocks
  // exactly as large as what is left: the same values while each run ends at its boundary.
  std::vector<uint8_t> codes(chain.size());
  codes.resize(gif::gather_sub_blocks(chain, 0, codes));
  const std::size_t min_codes = size > 3 ? data[3] % 64 : 0;
  for (const bool guess : {false, true}) {
    const auto runs = guess ? gif::guess_lzw_runs(codes, min_code_size, min_codes)
                            : gif::find_lzw_runs(codes, min_code_size, min_codes);
    std::vector<uint8_t> joined(pixels, 0);
    std::size_t at = 0;
    bool holds = true;
    for (std::size_t i = 0; i < runs.size() && at < pixels; ++i) {
      std::vector<uint8_t> own(pixels - at);
      const auto d = gif::decode_lzw_run(codes, min_code_size, runs[i], own);
      require(d.produced <= own.size());
      if (d.end == gif::LzwRunEnd::Bail || d.end == gif::LzwRunEnd::Overrun) {
        require(guess || d.end == gif::LzwRunEnd::Bail);  // found runs are runs
        holds = false;
        break;
      }
      std::copy_n(own.begin(), d.produced, joined.begin() + static_cast<std::ptrdiff_t>(at));
      at += d.produced;
      if (d.end != gif::LzwRunEnd::Boundary) break;
      require(i + 1 < runs.size());  // the last run has no boundary to end at
    }
    if (!runs.empty() && holds)
      require(std::equal(joined.begin(), joined.end(), reference.begin()));
  }

  // The codes fed in pieces, their sizes drawn from a generator seeded by the input's last bytes:
  // the values and the count of the whole decode (the slack past the image is nobody's).
  {
    uint32_t seed = 2166136261u;
    for (std::size_t i = size > 8 ? size - 8 : 0; i < size; ++i)
      seed = (seed ^ data[i]) * 16777619u;
    std::vector<uint8_t> fed(pixels + gif::kLzwSlack, 0);
    gif::LzwFeed feed;
    feed.start(min_code_size, pixels, fed);
    for (std::size_t at = 0; at < codes.size();) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t n =
          std::min<std::size_t>(1 + (seed >> 16) % (seed % 3 == 0 ? 4 : 300), codes.size() - at);
      const bool more = feed.feed(std::span(codes).subspan(at, n));
      at += n;
      require(more != feed.done());
      if (!more) break;
    }
    require(feed.finish() == a->produced);
    require(std::equal(reference.begin(), reference.end(), fed.begin()));
  }

  // The windowed decoder keeps every other stretch of 37 positions.
  class Stretches final : public gif::IndexSink {
   public:
    explicit Stretches(std::size_t n) : values(n, 0xEE), written(n, 0) {}
    Wanted next_wanted(std::size_t pos) noexcept override {
      const std::size_t begin = pos / 74 * 74;
      return pos % 74 < 37 ? Wanted{begin, begin + 37} : Wanted{begin + 74, begin + 111};
    }
    void put(std::size_t pos, std::span<const uint8_t> v) noexcept override {
      for (std::size_t i = 0; i < v.size() && pos + i < values.size(); ++i) {
        if ((pos + i) % 74 >= 37) continue;
        values[pos + i] = v[i];
        ++written[pos + i];
      }
    }
    std::vector<uint8_t> values;
    std::vector<int> written;
  } sink(pixels);
  gif::decode_lzw_windowed(codes, min_code_size, pixels, sink);
  for (std::size_t p = 0; p < pixels; ++p) {
    if (p % 74 >= 37) continue;
    require(sink.written[p] == 1 && sink.values[p] == reference[p]);
  }
  return 0;
}
