/*
 * Checks that copying an index stream or a frame gives equal, independent data, and that copying a
 * huge, mostly untouched stream adds little resident memory, read from /proc on Linux.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "model/gif.h"

namespace gif {
namespace {

// Takes the second number of statm, the resident pages, times the page size; if the file cannot be
// read the result is 0.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(CopyIndexStream, KeepsEveryValueWhereverItLies) {
  // Sizes around the 4096-byte chunks, values at their edges and alone in a chunk.
  for (const std::size_t n : {0u, 1u, 7u, 8u, 4095u, 4096u, 4097u, 12289u}) {
    for (const std::size_t at :
         {std::size_t{0}, n / 2, n - 1, std::size_t{4095}, std::size_t{4096}}) {
      // For n = 0, n - 1 wraps to the largest size_t and is dropped here with the other offsets
      // past the end.
      if (at >= n) continue;
      IndexStream stream(n, 0);
      stream[at] = 0xA5;
      // At the middle of an odd size the mirror is the same place: n = 7, at = 3 leaves 0x01
      // there.
      if (n > 1) stream[n - 1 - at] = 0x01;
      const IndexStream copy = copy_index_stream(stream);
      EXPECT_EQ(copy, stream) << "size " << n << ", value at " << at;
    }
  }
}

TEST(CopyFrame, CopiesEveryFieldDeeply) {
  Frame frame;
  frame.gcd.delayTime = 7;
  frame.im.width = 3;
  frame.colorTable = {Color{1, 2, 3}};
  frame.indexStream = IndexStream{0, 1, 2};
  Frame copy = copy_frame(frame);
  EXPECT_EQ(copy, frame);
  copy.indexStream[0] = 9;
  EXPECT_EQ(frame.indexStream[0], 0);
}

TEST(CopyIndexStream, HugeBarelyWrittenStreamStaysOutOfResidentMemory) {
  // A stream announced at 65535 x 65535; a 32-bit address space has no room for two of those,
  // so there it is 1 GiB.
  constexpr std::size_t kPixels =
      sizeof(std::size_t) >= 8 ? std::size_t{65535} * 65535 : std::size_t{1} << 30;
  IndexStream stream;
  stream.resize(kPixels);
  stream[0] = 1;
  stream[kPixels / 2] = 2;
  stream[kPixels - 1] = 3;
  const std::size_t before = resident_bytes();
  const IndexStream copy = copy_index_stream(stream);
  // The min keeps the unsigned difference from wrapping if memory shrank.
  const std::size_t growth = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(growth, std::size_t{16} << 20) << "resident memory grew by " << growth;
  ASSERT_EQ(copy.size(), kPixels);
  EXPECT_EQ(copy[0], 1);
  EXPECT_EQ(copy[kPixels / 2], 2);
  EXPECT_EQ(copy[kPixels - 1], 3);
  EXPECT_EQ(copy[kPixels / 4], 0);
}

}  // namespace
}  // namespace gif
