/*
 * Turns GIF bytes into plain values with each image decompressed, and paints one such frame as
 * RGBA. decode_internal parses the structure, then decode_all gathers each image's codes out of
 * their sub-blocks, hands them to the frames and decodes them. render comes later and needs just a
 * DecodedFrame, not the input.
 */
#include "testing/decoded.h"

#include <limits>

#include "core/index_stream.h"
#include "core/limits.h"
#include "core/parser.h"
#include "core/render.h"
#include "core/sub_blocks.h"
#include "platform/alloc.h"

namespace gif {
namespace {

[[nodiscard]] std::vector<ExtensionBlock> owned(const ExtensionBlocks& blocks) {
  return blocks ? *blocks : std::vector<ExtensionBlock>{};
}

[[nodiscard]] DecodedGif decode_all(std::span<const uint8_t> input, ParsedGif& parsed) {
  Gif& gif = parsed.gif;
  // Each image's codes in a block of their own, as the binding keeps them.
  std::vector<std::vector<uint8_t>> blocks;
  // Room for one block per entry, so emplace_back never has to move the blocks already filled.
  blocks.reserve(parsed.codes.size());
  for (const ImageCodes& codes : parsed.codes) {
    std::vector<uint8_t>& block = blocks.emplace_back(codes.size);
    (void)gather_sub_blocks(input, codes.pos, block);
    // codes.frame picks the owner, because the list of codes need not run in step with the list of
    // frames.
    gif.frames[codes.frame].pixels.bytes = block;
  }
  DecodedGif decoded{.version = gif.version,
                     .lsd = gif.lsd,
                     .globalTable = colors(gif.globalTable),
                     .frames = {},
                     .loopCount = gif.loopCount,
                     .extensions = owned(gif.extensions)};
  decoded.frames.reserve(gif.frames.size());
  for (const Frame& f : gif.frames) {
    decoded.frames.push_back(DecodedFrame{.gcd = f.gcd,
                                          .im = f.im,
                                          .colorTable = colors(f.colorTable),
                                          .indexStream = decode_index_stream(f.pixels),
                                          .hasImage = f.hasImage,
                                          .extensions = owned(f.extensions)});
  }
  return decoded;
}

}  // namespace

Result<DecodedGif> decode_internal(std::span<const uint8_t> input) noexcept {
  return guarded([&]() -> Result<DecodedGif> {
    GIF_ASSIGN_OR_RETURN(ParsedGif parsed, parse_structure(input, kNoPixelLimit));
    return decode_all(input, parsed);
  });
}

Result<RgbaBlock> render(const DecodedFrame& frame) noexcept {
  const std::size_t pixels = frame.indexStream.size();
  // Checked before multiplying by 4, which could otherwise wrap round and ask for too small a
  // block.
  if (pixels > std::numeric_limits<std::size_t>::max() / 4) return std::unexpected(out_of_memory());
  RgbaBlock block;
  block.size = pixels * 4;
  // malloc(0) may return null, which would read as out of memory, so an empty frame asks for one
  // byte while its size stays 0.
  block.data.reset(static_cast<uint8_t*>(std::malloc(block.size == 0 ? 1 : block.size)));
  if (!block.data) return std::unexpected(out_of_memory());
  render_indices(rgba_palette(frame.colorTable, frame.gcd), frame.indexStream, block.data.get());
  return block;
}

}  // namespace gif
