/*
 * Copies index streams, alone or within a frame, skipping all-zero chunks so that the copy's fresh
 * zeroed pages there need not become resident.
 */
#include <algorithm>
#include <cstring>

#include "model/gif.h"

namespace gif {
namespace {

constexpr std::size_t kChunk = 4096;

// ORs whole words, then the leftover bytes: 20 bytes take two words and four single steps.
bool all_zero(const uint8_t* p, std::size_t n) noexcept {
  uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    any |= word;
  }
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

}  // namespace

IndexStream copy_index_stream(const IndexStream& stream) {
  IndexStream copy;
  copy.resize(stream.size());  // calloc'd: zero, and not yet resident
  const uint8_t* from = stream.data();
  uint8_t* to = copy.data();
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    // The last chunk may be short: 5000 bytes split into 4096 and 904.
    const std::size_t n = std::min(kChunk, stream.size() - at);
    if (!all_zero(from + at, n)) std::memcpy(to + at, from + at, n);
  }
  return copy;
}

Frame copy_frame(const Frame& frame) {
  return Frame{.gcd = frame.gcd,
               .im = frame.im,
               .colorTable = frame.colorTable,
               .indexStream = copy_index_stream(frame.indexStream)};
}

}  // namespace gif
