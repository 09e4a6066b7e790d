#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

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

// Allocator for index streams: memory comes from calloc, already zeroed, and resize() leaves
// new elements as they are. A stream announced at 65535 x 65535 then costs address space, and
// only the pages the decoder actually writes become resident.
template <class T>
struct ZeroedAllocator {
  using value_type = T;

  ZeroedAllocator() = default;
  template <class U>
  constexpr ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    if (void* p = std::calloc(n == 0 ? 1 : n, sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  // Default-initialisation: the bytes calloc handed out stay zero without being written.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const ZeroedAllocator&, const ZeroedAllocator&) = default;
};

using IndexStream = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;
using ColorTable = std::vector<Color>;

struct Frame {
  GraphicsControlExtension gcd;
  ImageDescriptor im;
  ColorTable colorTable;
  IndexStream indexStream;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Copies an index stream without writing the chunks of it that are zero: they stay zero pages
// of the new stream's calloc'd memory. A stream announced at 65535 x 65535 and barely decoded
// copies in address space, not in resident memory; reading its untouched pages costs none either.
[[nodiscard]] IndexStream copy_index_stream(const IndexStream& stream);

// A deep copy of a frame, its index stream copied as copy_index_stream does.
[[nodiscard]] Frame copy_frame(const Frame& frame);

struct Gif {
  std::string version;
  LogicalScreenDescriptor lsd;
  ColorTable globalTable;
  std::vector<Frame> frames;

  friend bool operator==(const Gif&, const Gif&) = default;
};

}  // namespace gif
