// Decodes one input's structure, then tells every frame as the command line's info does: its
// index stream read a piece at a time (pieces of sizes the input picks), its digest, alone and
// for all frames at once on two or more threads, its JSON text in pieces, and which table it
// draws with. Traps on any broken promise: the pieces join to what decode_index_stream gives, a
// rest said to be zero is zero, the digests are those of the decoded streams, the text reads
// back as the stream a row a line, and a table is global exactly when it has the global one's
// colours.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/index_stream.h"
#include "core/parser.h"
#include "core/sha256.h"
#include "core/sub_blocks.h"
#include "core/summary.h"
#include "model/gif.h"

namespace {

// Inputs with more pixels than this in all are skipped: each frame is decoded whole as well.
// Enough for index_digests to share the frames out over several threads.
constexpr std::size_t kPixelBudget = std::size_t{1} << 21;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Piece sizes from the input's bytes, in turn.
class Sizes {
 public:
  explicit Sizes(std::span<const uint8_t> input) : input_(input) {}
  std::size_t next(std::size_t least) {
    const uint8_t b = input_[at_++ % input_.size()];
    // Mostly small, now and then large: 1 to 64, or multiples of 4096.
    return least + (b < 200 ? b % 64 : std::size_t{b - 199u} * 4096);
  }

 private:
  std::span<const uint8_t> input_;
  std::size_t at_ = 0;
};

void check_reader(const gif::FramePixels& pixels, std::span<const uint8_t> want, Sizes& sizes) {
  gif::IndexReader reader(pixels);
  require(reader.size() == want.size());
  std::vector<uint8_t> piece;
  while (reader.position() < reader.size()) {
    const std::size_t at = reader.position();
    if (reader.rest_is_zero()) {
      require(std::all_of(want.begin() + static_cast<std::ptrdiff_t>(at), want.end(),
                          [](uint8_t v) { return v == 0; }));
    }
    piece.assign(sizes.next(1), 0xA5);
    const std::size_t got = reader.read(piece);
    require(got == std::min(piece.size(), want.size() - at));
    require(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got),
                       want.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

void check_text(const gif::FramePixels& pixels, std::span<const uint8_t> want, Sizes& sizes) {
  const std::size_t row = pixels.width;
  const std::size_t indent = sizes.next(0) % 12;
  gif::IndexText text(pixels, row, indent);
  std::string all;
  std::vector<uint8_t> piece;
  for (;;) {
    piece.assign(gif::IndexText::kMinRoom + sizes.next(0), 0);
    const std::size_t n = text.write(piece);
    if (n == 0) break;
    all.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Read back: values, a comma between two, a break and the indent before each new row.
  const std::string spaces(indent, ' ');
  std::size_t at = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i > 0) {
      require(at < all.size() && all[at] == ',');
      ++at;
      if (row > 0 && i % row == 0) {
        require(at < all.size() && all[at] == '\n' && all.compare(at + 1, indent, spaces) == 0);
        at += 1 + indent;
      }
    }
    unsigned value = 0;
    const std::size_t start = at;
    while (at < all.size() && all[at] >= '0' && all[at] <= '9')
      value = value * 10 + unsigned(all[at++] - '0');
    require(at > start && at - start <= 3 && value == want[i]);
    require(at - start == 1 || all[start] != '0');
  }
  require(at == all.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto parsed = gif::parse_structure(input);
  if (!parsed) return 0;
  gif::Gif& gif = parsed->gif;
  std::size_t pixels = 0;
  for (const gif::Frame& f : gif.frames) pixels += gif::index_count(f.pixels);
  if (pixels > kPixelBudget) return 0;

  // Each image's codes in a block of their own, as the binding keeps them.
  std::vector<std::vector<uint8_t>> blocks;
  for (const gif::ImageCodes& codes : parsed->codes) {
    std::vector<uint8_t>& block = blocks.emplace_back(codes.size);
    require(gif::gather_sub_blocks(input, codes.pos, block) == codes.size);
    gif.frames[codes.frame].pixels.bytes = block;
  }

  Sizes sizes(input);
  std::vector<gif::Sha256Digest> digests;
  for (const gif::Frame& frame : gif.frames) {
    const gif::IndexStream stream = gif::decode_index_stream(frame.pixels);
    check_reader(frame.pixels, stream, sizes);
    check_text(frame.pixels, stream, sizes);
    gif::Sha256 hash;
    hash.update(stream);
    digests.push_back(hash.finish());
    require(gif::index_digest(frame.pixels) == digests.back());

    const gif::TableKind kind = gif::table_kind(frame.colorTable, gif.globalTable);
    const gif::ColorTable& own = gif::colors(frame.colorTable);
    require((kind == gif::TableKind::None) == own.empty());
    if (!own.empty()) {
      require((kind == gif::TableKind::Global) == (own == gif::colors(gif.globalTable)));
    }
  }
  std::vector<gif::Sha256Digest> all(gif.frames.size());
  require(gif::index_digests(gif.frames, all).has_value());
  require(all == digests);
  return 0;
}
