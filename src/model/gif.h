#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/error.h"
#include "platform/alloc.h"

namespace gif {

// One colour-table entry. Components are u32 so a script can store any number through the setters.
struct Color {
  uint32_t red = 0;
  uint32_t green = 0;
  uint32_t blue = 0;

  friend bool operator==(const Color&, const Color&) = default;
};

struct LogicalScreenDescriptor {
  uint32_t width = 0;
  uint32_t height = 0;
  bool globalColorFlag = false;
  uint32_t colorResolution = 0;
  bool sortedFlag = false;
  uint32_t globalColorSize = 0;
  uint32_t backgroundColorIndex = 0;
  uint32_t pixelAspectRatio = 0;

  friend bool operator==(const LogicalScreenDescriptor&, const LogicalScreenDescriptor&) = default;
};

struct ImageDescriptor {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool interlaceFlag = false;
  bool sortFlag = false;

  friend bool operator==(const ImageDescriptor&, const ImageDescriptor&) = default;
};

struct GraphicsControlExtension {
  uint32_t disposalMethod = 0;
  bool userInputFlag = false;
  bool transparentColorFlag = false;
  uint32_t delayTime = 0;
  uint32_t transparentColorIndex = 0;

  friend bool operator==(const GraphicsControlExtension&,
                         const GraphicsControlExtension&) = default;
};

using IndexStream = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;
using ColorTable = std::vector<Color>;

// Colour tables never change once made: an assignment replaces the table, so frames that take
// the global table share it instead of copying it. Null reads as an empty table.
using SharedColorTable = std::shared_ptr<const ColorTable>;

[[nodiscard]] inline const ColorTable& colors(const SharedColorTable& table) noexcept {
  static const ColorTable kEmpty;
  return table ? *table : kEmpty;
}

// Where a frame's index stream comes from. The bytes belong to a block the record's owner keeps
// alive as long as the record points into it; `block` numbers that block among the owner's (the
// layout code_plan.h makes), and only the owner reads it. Bytes never change once a record points
// at them: an assignment points at new ones.
struct FramePixels {
  enum class Source : uint8_t {
    None,     // no image: the stream is empty
    Lzw,      // the image's LZW codes, its data sub-blocks' payloads joined
    Indices,  // the index values themselves, as a script assigned them
  };
  Source source = Source::None;
  std::span<const uint8_t> bytes;
  // For Lzw, what the file said when the image was read; later assignments of `im` do not
  // change how the codes decode.
  uint8_t minCodeSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool interlaced = false;
  uint32_t block = 0;
};

// The number of indices a frame's stream holds.
[[nodiscard]] inline std::size_t index_count(const FramePixels& pixels) noexcept {
  switch (pixels.source) {
    case FramePixels::Source::Lzw:
      return std::size_t{pixels.width} * pixels.height;
    case FramePixels::Source::Indices:
      return pixels.bytes.size();
    case FramePixels::Source::None:
      break;
  }
  return 0;
}

struct Frame {
  GraphicsControlExtension gcd;
  ImageDescriptor im;
  SharedColorTable colorTable;
  FramePixels pixels;     // the index stream, decoded when asked for
  bool hasImage = false;  // an image descriptor of the file filled this frame (0 x 0 included)
};

// Where a tolerant parse stopped early: the byte offset where the input ran out (or the fault
// lies), and the reason and kind of the error a strict parse fails with there.
struct StopRecord {
  uint64_t offset = 0;
  std::string reason;
  ErrorKind kind = ErrorKind::Truncated;

  friend bool operator==(const StopRecord&, const StopRecord&) = default;
};

struct Gif {
  std::string version;
  LogicalScreenDescriptor lsd;
  SharedColorTable globalTable;
  std::vector<Frame> frames;
  // The count of the last NETSCAPE2.0 / ANIMEXTS1.0 loop block, as stored: 0 plays forever.
  std::optional<uint32_t> loopCount;
  // Set by a tolerant parse that ended before the trailer; null for a complete file.
  std::optional<StopRecord> stop;
};

}  // namespace gif
