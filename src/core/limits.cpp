#include "core/limits.h"

#include <string>

namespace gif {
namespace {

Error over_limit(std::string what, uint64_t limit) {
  return {ErrorKind::Limit,
          std::move(what) + " pixels exceeds the limit of " + std::to_string(limit)};
}

std::string size_text(uint64_t width, uint64_t height) {
  return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

}  // namespace

Status check_screen_pixels(uint64_t width, uint64_t height, uint64_t limit) {
  // Both sides are below 2^32: the product cannot wrap.
  if (width * height <= limit) return {};
  return std::unexpected(over_limit("Logical screen of " + size_text(width, height), limit));
}

Status check_image_pixels(std::size_t index, uint64_t width, uint64_t height, uint64_t limit) {
  if (width * height <= limit) return {};
  return std::unexpected(
      over_limit("Image " + std::to_string(index) + " of " + size_text(width, height), limit));
}

Status check_pixel_limits(const LogicalScreenDescriptor& lsd, std::span<const Frame> frames,
                          uint64_t limit) {
  GIF_TRY(check_screen_pixels(lsd.width, lsd.height, limit));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FramePixels& pixels = frames[i].pixels;
    switch (pixels.source) {
      case FramePixels::Source::Lzw:
        GIF_TRY(check_image_pixels(i, pixels.width, pixels.height, limit));
        break;
      case FramePixels::Source::Indices:
        if (pixels.bytes.size() > limit) {
          return std::unexpected(over_limit(
              "Image " + std::to_string(i) + " of " + std::to_string(pixels.bytes.size()), limit));
        }
        break;
      case FramePixels::Source::None:
        break;
    }
  }
  return {};
}

}  // namespace gif
