#include "core/summary.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/workers.h"
#include "platform/alloc.h"

namespace gif {
namespace {

// Under a millisecond of hashing, well above what waking a thread costs.
constexpr std::size_t kDigestValuesPerThread = std::size_t{1} << 19;

constexpr std::size_t kPieceValues = std::size_t{1} << 16;

// Streams of up to this many values are decoded whole by decode_lzw, several times faster than
// a piece at a time, into at most twice this much memory (an interlaced image's stored rows and
// display rows) on each thread; longer ones go through IndexReader.
constexpr std::size_t kWholeValues = std::size_t{1} << 24;

// Every value's decimal text, for IndexText.
struct DecimalTexts {
  std::array<std::array<uint8_t, 3>, 256> digits{};
  std::array<uint8_t, 256> length{};
  constexpr DecimalTexts() {
    for (std::size_t v = 0; v < 256; ++v) {
      const std::size_t n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
      length[v] = static_cast<uint8_t>(n);
      for (std::size_t i = 0, x = v; i < n; ++i, x /= 10) {
        digits[v][n - 1 - i] = static_cast<uint8_t>('0' + x % 10);
      }
    }
  }
};
constexpr DecimalTexts kDecimal;

}  // namespace

TableKind table_kind(const SharedColorTable& table, const SharedColorTable& global) noexcept {
  const ColorTable& colours = colors(table);
  if (colours.empty()) return TableKind::None;
  return table == global || colours == colors(global) ? TableKind::Global : TableKind::Local;
}

Sha256Digest index_digest(const FramePixels& pixels) {
  static constexpr std::array<uint8_t, kPieceValues> kZeros{};
  Sha256 hash;
  if (pixels.source == FramePixels::Source::Lzw && index_count(pixels) <= kWholeValues) {
    hash.update(decode_index_stream(pixels));
    return hash.finish();
  }
  IndexReader reader(pixels);
  const auto piece = std::make_unique_for_overwrite<uint8_t[]>(kPieceValues);
  while (reader.position() < reader.size()) {
    if (reader.rest_is_zero()) {
      for (std::size_t left = reader.size() - reader.position(); left > 0;) {
        const std::size_t n = std::min(left, kZeros.size());
        hash.update(std::span(kZeros).first(n));
        left -= n;
      }
      break;
    }
    const std::size_t n = reader.read(std::span(piece.get(), kPieceValues));
    hash.update(std::span(piece.get(), n));
  }
  return hash.finish();
}

Status index_digests(std::span<const Frame> frames, std::span<Sha256Digest> out) noexcept {
  return guarded([&]() -> Status {
    std::size_t work = 0;
    for (const Frame& f : frames) work += index_count(f.pixels);
    Workers workers(static_cast<unsigned>(
        std::clamp<std::size_t>(work / kDigestValuesPerThread, 1, kMaxThreadBudget)));
    return workers.parallel_for(
        frames.size(), [&](std::size_t i, unsigned) { out[i] = index_digest(frames[i].pixels); });
  });
}

IndexText::IndexText(const FramePixels& pixels, std::size_t row_length, std::size_t indent)
    : reader_(pixels),
      row_length_(row_length == 0 ? SIZE_MAX : row_length),
      indent_(std::min(indent, kMaxIndent)) {}

std::size_t IndexText::write(std::span<uint8_t> out) noexcept {
  if (out.size() < kMinRoom) return 0;
  uint8_t* const begin = out.data();
  uint8_t* at = begin;
  // Room for the longest value with its break, checked once per run of values that surely fit.
  uint8_t* const last = begin + out.size() - (indent_ + 5);
  while (at <= last) {
    if (at_ == have_) {
      if (reader_.position() == reader_.size()) break;
      have_ = reader_.read(values_);
      at_ = 0;
    }
    const std::size_t fits = static_cast<std::size_t>(last - at) / (indent_ + 5) + 1;
    const std::size_t end = at_ + std::min(have_ - at_, fits);
    for (; at_ < end; ++at_, ++written_) {
      if (written_ > 0) *at++ = ',';
      if (column_ == row_length_) {
        *at++ = '\n';
        std::memset(at, ' ', indent_);
        at += indent_;
        column_ = 0;
      }
      ++column_;
      const uint8_t v = values_[at_];
      std::memcpy(at, kDecimal.digits[v].data(), 3);  // within the room checked above
      at += kDecimal.length[v];
    }
  }
  return static_cast<std::size_t>(at - begin);
}

}  // namespace gif
