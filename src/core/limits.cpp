/*
 * Compares byte and pixel counts with a caller's limit and reports an excess as an error of kind
 * Limit, whose message gives the limit and, for pixels, the offending size. A count equal to the
 * limit passes. The checks on several frames or screens test single items first and their sum
 * afterwards, so one oversized item is reported by itself rather than as part of a total.
 */
#include "core/limits.h"

#include <string>
#include <string_view>

namespace gif {
namespace {

// `what` is the start of the sentence, up to the size: "Image 2 of 300 × 200" becomes "Image 2 of
// 300 × 200 pixels exceeds the limit of 50000".
Error over_limit(std::string what, uint64_t limit) {
  return {ErrorKind::Limit,
          std::move(what) + " pixels exceeds the limit of " + std::to_string(limit)};
}

std::string size_text(uint64_t width, uint64_t height) {
  return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

}  // namespace

Status check_input_bytes(uint64_t count, uint64_t limit) {
  // kNoByteLimit is the largest uint64_t, so no count can pass it.
  if (count <= limit) return {};
  return std::unexpected(Error{
      ErrorKind::Limit, "Input holds more than the limit of " + std::to_string(limit) + " bytes"});
}

Status check_screen_pixels(uint64_t width, uint64_t height, uint64_t limit) {
  // Both sides are below 2^32: the product cannot wrap.
  if (width * height <= limit) return {};
  return std::unexpected(over_limit("Logical screen of " + size_text(width, height), limit));
}

Status check_image_pixels(std::size_t index, uint64_t width, uint64_t height, uint64_t limit) {
  // As for the screen, both sides must be below 2^32 to keep the product exact.
  if (width * height <= limit) return {};
  return std::unexpected(
      over_limit("Image " + std::to_string(index) + " of " + size_text(width, height), limit));
}

namespace {

// "W × H" for a stream of LZW codes, the count for an assigned one (which has no width).
std::string stream_size_text(const FramePixels& pixels) {
  if (pixels.source == FramePixels::Source::Lzw) return size_text(pixels.width, pixels.height);
  return std::to_string(index_count(pixels));
}

Status check_images(std::span<const Frame> frames, uint64_t limit) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FramePixels& pixels = frames[i].pixels;
    // The first frame over the limit, counted from 0, is the one named.
    if (index_count(pixels) <= limit) continue;
    return std::unexpected(
        over_limit("Image " + std::to_string(i) + " of " + stream_size_text(pixels), limit));
  }
  return {};
}

Error over_total(std::string_view what, uint64_t total, uint64_t limit) {
  return {ErrorKind::Limit, std::string(what) + " of this file hold " + std::to_string(total) +
                                " pixels, more than the limit of " + std::to_string(limit)};
}

}  // namespace

Status check_pixel_limits(const LogicalScreenDescriptor& lsd, std::span<const Frame> frames,
                          uint64_t limit) {
  GIF_TRY(check_screen_pixels(lsd.width, lsd.height, limit));
  return check_images(frames, limit);
}

Status check_frame_pixels(const FramePixels& pixels, uint64_t limit) {
  if (index_count(pixels) <= limit) return {};
  return std::unexpected(over_limit("Frame of " + stream_size_text(pixels), limit));
}

Status check_frames_pixels(std::span<const Frame> frames, uint64_t limit) {
  GIF_TRY(check_images(frames, limit));
  // Fewer than 2^32 frames of fewer than 2^32 values each: the sum cannot wrap.
  uint64_t total = 0;
  // Frames that pass singly can fail together: three of 40000 values under a limit of 100000 add
  // up to 120000.
  for (const Frame& frame : frames) total += index_count(frame.pixels);
  if (total <= limit) return {};
  return std::unexpected(over_total("Frames", total, limit));
}

Status check_screens_pixels(uint64_t count, uint64_t width, uint64_t height, uint64_t limit) {
  // With no screens to make, even a screen size over the limit is accepted.
  if (count == 0) return {};
  GIF_TRY(check_screen_pixels(width, height, limit));
  // An empty screen must not reach the division. Rounding down keeps the test exact: with a limit
  // of 100 and 30 pixels a screen, 3 screens pass and 4 are refused.
  const uint64_t one = width * height;
  // The count is an array's length and one screen fewer than 2^32 pixels: no wrap.
  if (one == 0 || count <= limit / one) return {};
  return std::unexpected(over_total("Screens", count * one, limit));
}

}  // namespace gif
