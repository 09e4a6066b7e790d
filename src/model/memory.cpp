#include "model/memory.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#define GIF_HAVE_MMAP 1
#endif

namespace gif {
namespace {

#if GIF_HAVE_MMAP
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// A zeroed block may be written only in part (an image whose data ends early): past this size it
// keeps small pages, so that a barely decoded 65535 x 65535 stream stays a few pages resident.
constexpr std::size_t kSparseHugeLimit = std::size_t{64} << 20;

constexpr std::size_t round_up(std::size_t n, std::size_t unit) {
  return (n + unit - 1) / unit * unit;
}

// The length mapped for a block: whole pages, rounded up to whole huge pages when that costs at
// most a sixteenth more (a 1.92 MB frame fits one 2 MiB page).
std::size_t mapped_length(std::size_t bytes) {
  const std::size_t pages = round_up(bytes, kPage);
  if (pages > kSparseHugeLimit) return pages;
  const std::size_t huge = round_up(pages, kHugePage);
  return huge - pages <= pages / 16 ? huge : pages;
}

void* map_pages(std::size_t bytes, Fill fill) noexcept {
  const std::size_t length = mapped_length(bytes);
  if (length < bytes) return nullptr;  // the rounding overflowed
  if (length < kHugePage || (fill == Fill::kZero && length > kSparseHugeLimit)) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Map a huge page more than needed, then trim both ends so the block starts on a huge page.
  if (length > SIZE_MAX - kHugePage) return nullptr;
  void* raw =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = start + length + kHugePage - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* block = reinterpret_cast<void*>(aligned);
  (void)madvise(block, length, MADV_HUGEPAGE);  // a hint: without huge pages it still works
  return block;
}
#endif

}  // namespace

void* allocate_block(std::size_t bytes, Fill fill) noexcept {
#if GIF_HAVE_MMAP
  if (bytes >= kPageBlockBytes) return map_pages(bytes, fill);  // fresh pages are zero
#endif
  if (bytes == 0) bytes = 1;
  return fill == Fill::kZero ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void release_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
#if GIF_HAVE_MMAP
  if (bytes >= kPageBlockBytes) {
    munmap(block, mapped_length(bytes));
    return;
  }
#endif
  std::free(block);
}

}  // namespace gif
