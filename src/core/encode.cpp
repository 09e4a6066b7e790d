#include "core/encode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "core/index_stream.h"
#include "core/lzw.h"
#include "core/utf8.h"
#include "core/workers.h"
#include "platform/alloc.h"

namespace gif {
namespace {

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kApplicationLabel = 0xFF;
constexpr uint8_t kPlainTextLabel = 0x01;
constexpr std::size_t kMaxTableColors = 256;

// ---- field checks ----------------------------------------------------------------------------

[[nodiscard]] Error refused(const std::string& where, std::string what) {
  return Error{ErrorKind::Argument, where.empty() ? std::move(what) : where + ": " + what};
}

[[nodiscard]] Status fits(const std::string& where, const char* field, uint64_t value,
                          unsigned bits) {
  if (value < (uint64_t{1} << bits)) return {};
  return std::unexpected(refused(where, std::string(field) + " " + std::to_string(value) +
                                            " does not fit in " + std::to_string(bits) +
                                            (bits == 1 ? " bit" : " bits")));
}

[[nodiscard]] Status check_table(const std::string& where, const char* name,
                                 const ColorTable& table) {
  if (table.size() > kMaxTableColors) {
    return std::unexpected(refused(
        where,
        std::string(name) + " holds " + std::to_string(table.size()) + " colours, more than 256"));
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string at = std::string(name) + "[" + std::to_string(i) + "].";
    GIF_TRY(fits(where, (at + "red").c_str(), table[i].red, 8));
    GIF_TRY(fits(where, (at + "green").c_str(), table[i].green, 8));
    GIF_TRY(fits(where, (at + "blue").c_str(), table[i].blue, 8));
  }
  return {};
}

// Sub-blocks up to and including the terminator, and nothing after it.
[[nodiscard]] bool well_formed_sub_blocks(std::span<const uint8_t> bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t count = bytes[pos];
    if (count == 0) return pos + 1 == bytes.size();
    pos += std::size_t{count} + 1;
  }
  return false;
}

[[nodiscard]] Status check_extensions(const std::string& where, const ExtensionBlocks& blocks) {
  if (!blocks) return {};
  for (std::size_t k = 0; k < blocks->size(); ++k) {
    const ExtensionBlock& block = (*blocks)[k];
    const std::string at = "extensions[" + std::to_string(k) + "]";
    if (!well_formed_sub_blocks(block.bytes)) {
      return std::unexpected(
          refused(where, at + " is not a chain of sub-blocks ending in a 0 terminator"));
    }
    // The decoder reads these blocks' first sub-block as their fixed part (an identifier, a
    // text grid): written as a lone terminator, it would take the next block's introducer for
    // that part's size.
    if ((block.label == kApplicationLabel || block.label == kPlainTextLabel) &&
        block.bytes.front() == 0) {
      return std::unexpected(
          refused(where, at + (block.label == kApplicationLabel
                                   ? " is an application block without an identifier sub-block"
                                   : " is a plain-text block without a text grid sub-block")));
    }
  }
  return {};
}

[[nodiscard]] Status check_frame(std::size_t index, const Frame& frame) {
  const std::string where = "Frame " + std::to_string(index);
  GIF_TRY(fits(where, "gcd.disposalMethod", frame.gcd.disposalMethod, 3));
  GIF_TRY(fits(where, "gcd.delayTime", frame.gcd.delayTime, 16));
  GIF_TRY(fits(where, "gcd.transparentColorIndex", frame.gcd.transparentColorIndex, 8));
  GIF_TRY(check_extensions(where, frame.extensions));
  if (!frame.hasImage) return {};
  GIF_TRY(fits(where, "im.left", frame.im.left, 16));
  GIF_TRY(fits(where, "im.top", frame.im.top, 16));
  GIF_TRY(fits(where, "im.width", frame.im.width, 16));
  GIF_TRY(fits(where, "im.height", frame.im.height, 16));
  GIF_TRY(check_table(where, "colorTable", colors(frame.colorTable)));
  const uint64_t want = uint64_t{frame.im.width} * frame.im.height;
  const uint64_t have = index_count(frame.pixels);
  if (have != want) {
    return std::unexpected(
        refused(where, "indexStream holds " + std::to_string(have) +
                           " indices, not im.width × im.height = " + std::to_string(want)));
  }
  return {};
}

// ---- the blocks ------------------------------------------------------------------------------

void put_u16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// The size field of a table of `count` colours (1 to 256): 2^(field + 1) entries hold them.
[[nodiscard]] uint8_t table_size_field(std::size_t count) noexcept {
  const auto bits = static_cast<unsigned>(std::bit_width(std::max<std::size_t>(count, 2) - 1));
  return static_cast<uint8_t>(bits - 1);
}

// The colours, then black up to the next power of two.
void put_table(std::vector<uint8_t>& out, const ColorTable& table) {
  const std::size_t entries = std::size_t{2} << table_size_field(table.size());
  for (const Color& c : table) {
    out.push_back(static_cast<uint8_t>(c.red));
    out.push_back(static_cast<uint8_t>(c.green));
    out.push_back(static_cast<uint8_t>(c.blue));
  }
  out.resize(out.size() + (entries - table.size()) * 3, 0);
}

void put_extensions(std::vector<uint8_t>& out, const ExtensionBlocks& blocks) {
  if (!blocks) return;
  for (const ExtensionBlock& block : *blocks) {
    out.push_back(kExtensionIntroducer);
    out.push_back(block.label);
    out.insert(out.end(), block.bytes.begin(), block.bytes.end());
  }
}

// offset  bytes  field
//   0       3    "GIF", then the version
//   6       7    logical screen descriptor
//  13      ..    global table, padded; the loop block when there is a count
void put_head(std::vector<uint8_t>& out, const Gif& gif) {
  out.insert(out.end(), {'G', 'I', 'F'});
  out.insert(out.end(), gif.version.begin(), gif.version.end());
  const LogicalScreenDescriptor& lsd = gif.lsd;
  put_u16(out, lsd.width);
  put_u16(out, lsd.height);
  const ColorTable& global = colors(gif.globalTable);
  // Without a table the size bits are kept as given: files with flag 0 and size bits 7 exist.
  const uint32_t size_field =
      global.empty() ? lsd.globalColorSize : table_size_field(global.size());
  out.push_back(static_cast<uint8_t>((global.empty() ? 0u : 0x80u) | lsd.colorResolution << 4 |
                                     (lsd.sortedFlag ? 0x08u : 0u) | size_field));
  out.push_back(static_cast<uint8_t>(lsd.backgroundColorIndex));
  out.push_back(static_cast<uint8_t>(lsd.pixelAspectRatio));
  if (!global.empty()) put_table(out, global);
  if (gif.loopCount) {
    out.insert(out.end(), {kExtensionIntroducer, kApplicationLabel, 11, 'N', 'E', 'T', 'S', 'C',
                           'A', 'P', 'E', '2', '.', '0', 3, 1});
    put_u16(out, *gif.loopCount);
    out.push_back(0);
  }
}

// offset  bytes  field
//   0       1    0x21, 0xF9, block size 4
//   3       1    packed: disposal method (2-4), user input (1), transparent colour (0)
//   4       2    delay time
//   6       1    transparent colour index, then the terminator 0
void put_control(std::vector<uint8_t>& out, const GraphicsControlExtension& gcd) {
  out.insert(out.end(), {kExtensionIntroducer, kGraphicControlLabel, 4});
  out.push_back(static_cast<uint8_t>(gcd.disposalMethod << 2 | (gcd.userInputFlag ? 2u : 0u) |
                                     (gcd.transparentColorFlag ? 1u : 0u)));
  put_u16(out, gcd.delayTime);
  out.push_back(static_cast<uint8_t>(gcd.transparentColorIndex));
  out.push_back(0);
}

[[nodiscard]] bool all_zero(const GraphicsControlExtension& gcd) noexcept {
  return gcd == GraphicsControlExtension{};
}

[[nodiscard]] bool codes_still_fit(const Frame& frame) noexcept {
  const FramePixels& p = frame.pixels;
  return p.source == FramePixels::Source::Lzw && p.width == frame.im.width &&
         p.height == frame.im.height && p.interlaced == frame.im.interlaceFlag;
}

// The frame's values in the order the file stores them: display order, or the four passes of
// an interlaced image.
[[nodiscard]] std::span<const uint8_t> stored_order(const Frame& frame, IndexStream& display,
                                                    IndexStream& stored) {
  const FramePixels& pixels = frame.pixels;
  const std::size_t n = index_count(pixels);
  std::span<const uint8_t> values;
  if (pixels.source == FramePixels::Source::Indices) {
    values = pixels.bytes;
  } else if (n > 0) {
    display.resize(n + kLzwSlack);
    Scratch scratch;
    decode_indices(pixels, display, true, scratch);
    values = std::span<const uint8_t>(display).first(n);
  }
  if (!frame.im.interlaceFlag || n == 0) return values;
  const std::size_t width = frame.im.width;
  const std::size_t height = frame.im.height;
  stored.resize(n);
  for (std::size_t row = 0; row < height; ++row) {
    std::memcpy(stored.data() + row * width, values.data() + interlaced_row(row, height) * width,
                width);
  }
  return stored;
}

// The minimum code size of the values; a long image's scanned in parts on the threads of
// `workers`, when given (a 4-colour 4K image is a pass over 8 MiB before any code is written).
[[nodiscard]] uint8_t min_code_size_on(std::span<const uint8_t> values, Workers* workers) {
  constexpr std::size_t kScanPart = std::size_t{1} << 20;
  if (workers == nullptr || values.size() < 2 * kScanPart) return min_code_size_for(values);
  const std::size_t parts = std::min<std::size_t>(workers->size(), values.size() / kScanPart);
  const std::size_t length = values.size() / parts;
  std::vector<uint8_t> sizes(parts, 0);
  const Status scanned = workers->parallel_for(parts, [&](std::size_t j, unsigned) {
    const std::size_t begin = j * length;
    const std::size_t count = j + 1 < parts ? length : values.size() - begin;
    sizes[j] = min_code_size_for(values.subspan(begin, count));
  });
  if (!scanned) return min_code_size_for(values);
  return *std::max_element(sizes.begin(), sizes.end());
}

// offset  bytes  field
//   0       1    0x2C
//   1       8    left, top, width, height
//   9       1    packed: local table (7), interlaced (6), sorted (5), size (0-2)
//  10      ..    local table, padded, where the frame's differs from the global one
//  next     1    LZW minimum code size, then the data sub-blocks
[[nodiscard]] Status put_image(std::vector<uint8_t>& out, const Gif& gif, const Frame& frame,
                               const EncodeOptions& options, Workers* workers) {
  out.push_back(kImageSeparator);
  put_u16(out, frame.im.left);
  put_u16(out, frame.im.top);
  put_u16(out, frame.im.width);
  put_u16(out, frame.im.height);
  const ColorTable& table = colors(frame.colorTable);
  const bool local = !table.empty() && table != colors(gif.globalTable);
  out.push_back(static_cast<uint8_t>((local ? 0x80u | table_size_field(table.size()) : 0u) |
                                     (frame.im.interlaceFlag ? 0x40u : 0u) |
                                     (frame.im.sortFlag ? 0x20u : 0u)));
  if (local) put_table(out, table);
  if (options.copy_codes && codes_still_fit(frame)) {
    out.push_back(frame.pixels.minCodeSize);
    append_sub_blocks(frame.pixels.bytes, out);
    return {};
  }
  IndexStream display;
  IndexStream stored;
  const std::span<const uint8_t> values = stored_order(frame, display, stored);
  const uint8_t min_code_size = min_code_size_on(values, workers);
  out.push_back(min_code_size);
  return append_lzw_sub_blocks(values, min_code_size, out, options.policy, workers);
}

// With `workers`, a long image is coded on their threads (the frames are written one by one).
[[nodiscard]] Status put_frame(std::vector<uint8_t>& out, const Gif& gif, std::size_t index,
                               const EncodeOptions& options, Workers* workers) {
  const Frame& frame = gif.frames[index];
  put_extensions(out, frame.extensions);
  // A control block with no image after it makes a frame of its own: the next frame needs a
  // control block of its own to keep its image.
  const bool after_no_image = index > 0 && !gif.frames[index - 1].hasImage;
  if (!all_zero(frame.gcd) || !frame.hasImage || after_no_image) put_control(out, frame.gcd);
  if (frame.hasImage) return put_image(out, gif, frame, options, workers);
  return {};
}

[[nodiscard]] Result<EncodedGif> encode(const Gif& gif, const EncodeOptions& options) {
  GIF_TRY(check_encodable(gif));
  GIF_TRY(check_pixel_limits(gif.lsd, gif.frames, options.max_pixels));
  EncodedGif file;
  file.parts.resize(gif.frames.size() + 2);
  put_head(file.parts.front(), gif);
  const std::size_t count = gif.frames.size();
  if (options.threads > 1 && count > 1) {
    // Frames are independent: one a thread.
    Workers workers(static_cast<unsigned>(std::min<std::size_t>(options.threads, count)));
    GIF_TRY(workers.parallel_for(count, [&](std::size_t i, unsigned) {
      return put_frame(file.parts[i + 1], gif, i, options, nullptr);
    }));
  } else if (options.threads > 1 && count == 1) {
    // One image: its values cut into parts, one a thread.
    Workers workers(options.threads);
    GIF_TRY(put_frame(file.parts[1], gif, 0, options, &workers));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      GIF_TRY(put_frame(file.parts[i + 1], gif, i, options, nullptr));
    }
  }
  std::vector<uint8_t>& tail = file.parts.back();
  put_extensions(tail, gif.extensions);
  tail.push_back(kTrailer);
  for (const auto& part : file.parts) file.size += part.size();
  return file;
}

}  // namespace

Status check_encodable(const Gif& gif) {
  const std::span<const uint8_t> version(reinterpret_cast<const uint8_t*>(gif.version.data()),
                                         gif.version.size());
  if (version.size() != 3 || find_utf8_fault(version)) {
    return std::unexpected(refused("", "version must be exactly 3 bytes of UTF-8, got " +
                                           std::to_string(version.size()) +
                                           (version.size() == 1 ? " byte" : " bytes") +
                                           (version.size() == 3 ? " that are not UTF-8" : "")));
  }
  const LogicalScreenDescriptor& lsd = gif.lsd;
  GIF_TRY(fits("", "lsd.width", lsd.width, 16));
  GIF_TRY(fits("", "lsd.height", lsd.height, 16));
  GIF_TRY(fits("", "lsd.colorResolution", lsd.colorResolution, 3));
  GIF_TRY(fits("", "lsd.globalColorSize", lsd.globalColorSize, 3));
  GIF_TRY(fits("", "lsd.backgroundColorIndex", lsd.backgroundColorIndex, 8));
  GIF_TRY(fits("", "lsd.pixelAspectRatio", lsd.pixelAspectRatio, 8));
  GIF_TRY(check_table("", "globalTable", colors(gif.globalTable)));
  if (gif.loopCount) GIF_TRY(fits("", "loopCount", *gif.loopCount, 16));
  GIF_TRY(check_extensions("Gif", gif.extensions));
  for (std::size_t i = 0; i < gif.frames.size(); ++i) GIF_TRY(check_frame(i, gif.frames[i]));
  return {};
}

void EncodedGif::copy_to(std::span<uint8_t> out) const noexcept {
  std::size_t at = 0;
  for (const auto& part : parts) {
    if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
    at += part.size();
  }
}

std::vector<uint8_t> EncodedGif::joined() const {
  std::vector<uint8_t> bytes(size);
  copy_to(bytes);
  return bytes;
}

Result<EncodedGif> encode_gif(const Gif& gif, const EncodeOptions& options) noexcept {
  return guarded([&] { return encode(gif, options); });
}

}  // namespace gif
