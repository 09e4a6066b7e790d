#include "core/parser.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "core/cursor.h"
#include "core/index_stream.h"
#include "core/limits.h"
#include "core/lzw.h"
#include "core/reasons.h"
#include "core/sub_blocks.h"
#include "core/utf8.h"
#include "platform/alloc.h"

namespace gif {
namespace {

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kPlainTextLabel = 0x01;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr uint8_t kApplicationLabel = 0xFF;

struct ColorReasons {
  const char* red;
  const char* green;
  const char* blue;
};
constexpr ColorReasons kGlobalColorReasons = {reason::kLsdRedMissing, reason::kLsdGreenMissing,
                                              reason::kLsdBlueMissing};
constexpr ColorReasons kLocalColorReasons = {reason::kImageRedMissing, reason::kImageGreenMissing,
                                             reason::kImageBlueMissing};

// 2^(size + 1) entries of red, green, blue; no terminator. Read whole or not at all.
[[nodiscard]] Result<SharedColorTable> read_color_table(Cursor& in, uint32_t size_field,
                                                        const ColorReasons& reasons) {
  const std::size_t entries = std::size_t{2} << size_field;
  ColorTable table(entries);
  for (Color& c : table) {
    GIF_ASSIGN_OR_RETURN(c.red, in.read_u8(reasons.red));
    GIF_ASSIGN_OR_RETURN(c.green, in.read_u8(reasons.green));
    GIF_ASSIGN_OR_RETURN(c.blue, in.read_u8(reasons.blue));
  }
  return std::make_shared<const ColorTable>(std::move(table));
}

// offset  bytes  field
//   0       3    signature "GIF"
//   3       3    version (any valid UTF-8, not compared with known versions)
[[nodiscard]] Status handle_header(Cursor& in, Gif& gif) {
  GIF_ASSIGN_OR_RETURN(const auto signature_bytes, in.read_bytes(3, reason::kSignatureMissing));
  auto text = utf8_text(signature_bytes);
  // Bytes that are no text are no GIF either, in the signature or the version: the reason stays
  // the text's own.
  if (!text) return std::unexpected(Error{ErrorKind::Signature, std::move(text.error().reason)});
  const std::string& signature = *text;
  if (signature != "GIF")
    return std::unexpected(
        Error{ErrorKind::Signature, reason::kInvalidSignaturePrefix + signature});
  GIF_ASSIGN_OR_RETURN(const auto version_bytes, in.read_bytes(3, reason::kVersionMissing));
  auto version = utf8_text(version_bytes);
  if (!version)
    return std::unexpected(Error{ErrorKind::Signature, std::move(version.error().reason)});
  gif.version = std::move(*version);
  return {};
}

// offset  bytes  field
//   6       2    logical screen width
//   8       2    logical screen height
//  10       1    packed: global table flag (7), colour resolution (4-6), sorted (3), size (0-2)
//  11       1    background colour index
//  12       1    pixel aspect ratio
//  13    3 * 2^(size+1)  global colour table, when the flag is set
[[nodiscard]] Status handle_logical_screen_descriptor(Cursor& in, Gif& gif, uint64_t max_pixels) {
  LogicalScreenDescriptor& lsd = gif.lsd;
  GIF_ASSIGN_OR_RETURN(lsd.width, in.read_u16le(reason::kLsdWidthMissing));
  GIF_ASSIGN_OR_RETURN(lsd.height, in.read_u16le(reason::kLsdHeightMissing));
  GIF_TRY(check_screen_pixels(lsd.width, lsd.height, max_pixels));
  GIF_ASSIGN_OR_RETURN(const uint8_t packed, in.read_u8(reason::kLsdPackedFieldMissing));
  lsd.globalColorFlag = (packed & 0x80) != 0;
  lsd.colorResolution = (packed >> 4) & 0x07u;
  lsd.sortedFlag = (packed & 0x08) != 0;
  lsd.globalColorSize = packed & 0x07u;
  GIF_ASSIGN_OR_RETURN(lsd.backgroundColorIndex, in.read_u8(reason::kLsdBackgroundMissing));
  GIF_ASSIGN_OR_RETURN(lsd.pixelAspectRatio, in.read_u8(reason::kLsdAspectRatioMissing));
  if (lsd.globalColorFlag) {
    GIF_ASSIGN_OR_RETURN(gif.globalTable,
                         read_color_table(in, lsd.globalColorSize, kGlobalColorReasons));
  }
  return {};
}

// Data sub-blocks: a count byte and that many bytes, until a count of 0. Stops without a
// terminator once the position reaches the input's last byte, which the block loop then reads.
[[nodiscard]] Status skip(Cursor& in) {
  for (;;) {
    GIF_ASSIGN_OR_RETURN(const uint8_t count, in.read_u8(reason::kSkipCountMissing));
    if (count == 0) return {};
    in.advance(count);
    if (in.pos() >= in.size() - 1) return {};
  }
}

// offset  bytes  field (after the label 0xF9)
//   0       1    block size (not examined; the standard's value is 4)
//   1       1    packed: disposal method (2-4), user input (1), transparent colour (0)
//   2       2    delay time, hundredths of a second
//   4       1    transparent colour index
//   5       1    block terminator (not examined)
[[nodiscard]] Status handle_graphic_control_extension(Cursor& in, std::vector<Frame>& frames) {
  GraphicsControlExtension gce;
  GIF_TRY(in.read_u8(reason::kGceByteSizeMissing));
  GIF_ASSIGN_OR_RETURN(const uint8_t packed, in.read_u8(reason::kGcePackedFieldMissing));
  gce.disposalMethod = (packed >> 2) & 0x07u;
  gce.userInputFlag = (packed & 0x02) != 0;
  gce.transparentColorFlag = (packed & 0x01) != 0;
  GIF_ASSIGN_OR_RETURN(gce.delayTime, in.read_u16le(reason::kGceDelayTimeMissing));
  GIF_ASSIGN_OR_RETURN(gce.transparentColorIndex, in.read_u8(reason::kGceTransparentIndexMissing));
  GIF_TRY(in.read_u8(reason::kGceBlockTerminatorMissing));
  frames.push_back(Frame{.gcd = gce, .im = {}, .colorTable = {}, .pixels = {}, .hasImage = false});
  return {};
}

// offset  bytes  field (after the label 0x01)
//   0       1    block size n
//   1       n    text grid and colours, passed over unread
//   1+n     ..   data sub-blocks
[[nodiscard]] Status handle_plain_text_extension(Cursor& in) {
  GIF_ASSIGN_OR_RETURN(const uint8_t block_size, in.read_u8(reason::kPlainTextBlockSizeMissing));
  in.advance(block_size);  // a position past the end makes skip fail
  return skip(in);
}

// The loop block of NETSCAPE2.0 and ANIMEXTS1.0: a first sub-block of at least 3 bytes whose
// first byte is 1, then a 16-bit count. Read ahead without moving: skip() passes over the
// sub-blocks as over any other's, with the same errors.
//
// offset  bytes  field (after the identifier)
//   0       1    sub-block size (3)
//   1       1    1, the loop sub-block's id
//   2       2    loop count, 0 for ever
[[nodiscard]] std::optional<uint32_t> peek_loop_count(const Cursor& in,
                                                      std::span<const uint8_t> identifier) {
  constexpr std::string_view kNetscape = "NETSCAPE2.0";
  constexpr std::string_view kAnimexts = "ANIMEXTS1.0";
  const std::string_view id(reinterpret_cast<const char*>(identifier.data()), identifier.size());
  if (id != kNetscape && id != kAnimexts) return std::nullopt;
  const std::span<const uint8_t> rest = in.input().subspan(std::min(in.pos(), in.size()));
  if (rest.size() < 4 || rest[0] < 3 || rest[1] != 1) return std::nullopt;
  return uint32_t{rest[2]} | (uint32_t{rest[3]} << 8);
}

// offset  bytes  field (after the label 0xFF)
//   0       1    block size n
//   1       n    application identifier and code, UTF-8
//   1+n     ..   data sub-blocks: a loop count for NETSCAPE2.0 / ANIMEXTS1.0, else dropped
[[nodiscard]] Status handle_application_extension(Cursor& in, Gif& gif) {
  GIF_ASSIGN_OR_RETURN(const uint8_t block_size, in.read_u8(reason::kApplicationBlockSizeMissing));
  GIF_ASSIGN_OR_RETURN(const auto identifier,
                       in.read_bytes(block_size, reason::kApplicationMissing));
  if (auto text = utf8_text(identifier); !text) {
    return std::unexpected(corrupt(reason::kApplicationInvalidPrefix + text.error().reason));
  }
  const std::optional<uint32_t> loop = peek_loop_count(in, identifier);
  GIF_TRY(skip(in));
  if (loop) gif.loopCount = loop;  // the last loop block wins
  return {};
}

// Data sub-blocks only, after the label 0xFE.
[[nodiscard]] Status handle_comment_extension(Cursor& in) { return skip(in); }

// offset  bytes  field (after the separator 0x2C)
//   0       2    image left
//   2       2    image top
//   4       2    image width
//   6       2    image height
//   8       1    packed: local table (7), interlaced (6), sorted (5), reserved (3-4), size (0-2)
//   9    3 * 2^(size+1)  local colour table, when bit 7 is set
//   next    1    LZW minimum code size
//   next   ..    LZW data sub-blocks
// The image fills the frame its graphic control extension opened; any other image opens a
// frame of its own with all-zero control data, so that no image is lost.
// The data sub-blocks are walked, not decoded: the frame keeps where its codes lie.
[[nodiscard]] Status handle_image_descriptor(Cursor& in, ParsedGif& parsed,
                                             bool& frame_awaits_image, uint64_t max_pixels) {
  Gif& gif = parsed.gif;
  if (!frame_awaits_image) gif.frames.emplace_back();
  frame_awaits_image = false;
  const std::size_t index = gif.frames.size() - 1;
  Frame& frame = gif.frames.back();

  ImageDescriptor& im = frame.im;
  GIF_ASSIGN_OR_RETURN(im.left, in.read_u16le(reason::kImageLeftMissing));
  GIF_ASSIGN_OR_RETURN(im.top, in.read_u16le(reason::kImageTopMissing));
  GIF_ASSIGN_OR_RETURN(im.width, in.read_u16le(reason::kImageWidthMissing));
  GIF_ASSIGN_OR_RETURN(im.height, in.read_u16le(reason::kImageHeightMissing));
  GIF_TRY(check_image_pixels(index, im.width, im.height, max_pixels));
  GIF_ASSIGN_OR_RETURN(const uint8_t packed, in.read_u8(reason::kImagePackedFieldMissing));
  im.interlaceFlag = (packed & 0x40) != 0;
  im.sortFlag = (packed & 0x20) != 0;
  if ((packed & 0x80) != 0) {
    GIF_ASSIGN_OR_RETURN(frame.colorTable,
                         read_color_table(in, packed & 0x07u, kLocalColorReasons));
  } else {
    frame.colorTable = gif.globalTable;
  }
  GIF_ASSIGN_OR_RETURN(const uint8_t min_code_size, in.read_u8(reason::kMinCodeSizeMissing));
  GIF_ASSIGN_OR_RETURN(const SubBlockChain chain, scan_sub_blocks(in.input(), in.pos()));

  frame.hasImage = true;
  frame.pixels = FramePixels{.source = FramePixels::Source::Lzw,
                             .bytes = {},
                             .minCodeSize = min_code_size,
                             .width = im.width,
                             .height = im.height,
                             .interlaced = im.interlaceFlag,
                             .block = 0};
  // A second image for the same frame replaces the first one's codes.
  if (!parsed.codes.empty() && parsed.codes.back().frame == index) parsed.codes.pop_back();
  if (index_count(frame.pixels) > 0 && min_code_size <= kMaxMinCodeSize && chain.payload > 0) {
    parsed.codes.push_back(ImageCodes{.frame = index, .pos = in.pos(), .size = chain.payload});
  }
  in.seek(chain.end);
  return {};
}

[[nodiscard]] Status handle_extension(Cursor& in, Gif& gif, bool& frame_awaits_image) {
  GIF_ASSIGN_OR_RETURN(const uint8_t label, in.read_u8(reason::kLabelMissing));
  switch (label) {
    case kGraphicControlLabel:
      GIF_TRY(handle_graphic_control_extension(in, gif.frames));
      frame_awaits_image = true;
      return {};
    case kPlainTextLabel:
      return handle_plain_text_extension(in);
    case kApplicationLabel:
      return handle_application_extension(in, gif);
    case kCommentLabel:
      return handle_comment_extension(in);
    default:
      // Unknown extensions still follow the sub-block layout: pass over them whole, so that
      // none of their data is taken for a block introducer.
      return skip(in);
  }
}

[[nodiscard]] Result<ParsedGif> parse(std::span<const uint8_t> input, uint64_t max_pixels) {
  ParsedGif parsed;
  Gif& gif = parsed.gif;
  Cursor in(input);
  GIF_TRY(handle_header(in, gif));
  GIF_TRY(handle_logical_screen_descriptor(in, gif, max_pixels));
  bool frame_awaits_image = false;
  for (;;) {
    GIF_ASSIGN_OR_RETURN(const uint8_t introducer, in.read_u8(reason::kIntroducerMissing));
    switch (introducer) {
      case kTrailer:
        return parsed;  // whatever follows the trailer is never looked at
      case kImageSeparator:
        GIF_TRY(handle_image_descriptor(in, parsed, frame_awaits_image, max_pixels));
        break;
      case kExtensionIntroducer:
        GIF_TRY(handle_extension(in, gif, frame_awaits_image));
        break;
      default:
        break;  // stray bytes between blocks are passed over one at a time
    }
  }
}

}  // namespace

Result<ParsedGif> parse_structure(std::span<const uint8_t> input,
                                  const ParseOptions& options) noexcept {
  return guarded([&]() -> Result<ParsedGif> {
    GIF_TRY(check_input_bytes(input.size(), options.max_bytes));
    return parse(input, options.max_pixels);
  });
}

Result<ParsedGif> parse_structure(std::span<const uint8_t> input, uint64_t max_pixels) noexcept {
  return parse_structure(input, ParseOptions{.max_pixels = max_pixels});
}

}  // namespace gif
