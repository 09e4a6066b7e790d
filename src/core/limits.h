#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/error.h"
#include "model/gif.h"

namespace gif {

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

}  // namespace gif
