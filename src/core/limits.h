#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/error.h"
#include "model/gif.h"

namespace gif {

// No limit on an input's bytes: the default of every call that takes input.
inline constexpr uint64_t kNoByteLimit = UINT64_MAX;

// "Input holds more than the limit of N bytes" when an input of `count` bytes (or a count of
// the bytes read so far) passes `limit`.
[[nodiscard]] Status check_input_bytes(uint64_t count, uint64_t limit);

// A limit on the pixels of every image and of the logical screen, for inputs that are not
// trusted: a file of a few bytes can announce images of 65535 x 65535.
inline constexpr uint64_t kNoPixelLimit = UINT64_MAX;
// 16383 x 16383: the default of the asynchronous calls.
inline constexpr uint64_t kDefaultPixelLimit = uint64_t{16383} * 16383;

// "Logical screen of W × H pixels exceeds the limit of N" when W x H > limit.
[[nodiscard]] Status check_screen_pixels(uint64_t width, uint64_t height, uint64_t limit);

// "Image I of W × H pixels exceeds the limit of N" when W x H > limit; I is the frame's index.
[[nodiscard]] Status check_image_pixels(std::size_t index, uint64_t width, uint64_t height,
                                        uint64_t limit);

// The same checks on records as they are now, before their pixels are rendered: the screen,
// then each frame's index stream in order (an assigned stream, which has no width, is named by
// its count: "Image I of N pixels exceeds ...").
[[nodiscard]] Status check_pixel_limits(const LogicalScreenDescriptor& lsd,
                                        std::span<const Frame> frames, uint64_t limit);

// "Frame of W × H pixels exceeds the limit of N" (or "Frame of N pixels ..." for an assigned
// stream) when one frame's index stream has more values than the limit: what frame.decode()
// and frame.indexBytes() make.
[[nodiscard]] Status check_frame_pixels(const FramePixels& pixels, uint64_t limit);

// What gif.decodeFrames() makes: each frame's image, checked as check_pixel_limits checks it,
// then all of them together: "Frames of this file hold N pixels, more than the limit of L". The
// logical screen is not counted: nothing of its size is made.
[[nodiscard]] Status check_frames_pixels(std::span<const Frame> frames, uint64_t limit);

// What compose makes: `count` screens of width x height. One screen over the limit is refused as
// check_screen_pixels refuses it, all of them together with "Screens of this file hold N pixels,
// more than the limit of L".
[[nodiscard]] Status check_screens_pixels(uint64_t count, uint64_t width, uint64_t height,
                                          uint64_t limit);

}  // namespace gif
