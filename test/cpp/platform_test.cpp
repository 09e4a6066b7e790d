// The platform layer: read_file gives a file's bytes exactly, from a regular file (read at the
// size the system gives) and from a pipe (read in chunks past any size, zero chunks skipped);
// guarded() turns what the standard library throws for want of memory or of a thread into
// "out of memory".
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/alloc.h"

namespace gif {
namespace {

// ---- read_file --------------------------------------------------------------------------------

struct Piece {
  std::size_t size;
  bool zeros;  // zeros, or bytes that are not all zero
};

struct FileCase {
  const char* name;
  std::vector<Piece> pieces;
  bool pipe;  // written into a FIFO while it is read, so the system gives no size

  friend void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name << (c.pipe ? " (pipe)" : " (file)");
  }
};

std::vector<uint8_t> contents(const std::vector<Piece>& pieces) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes;
  for (const Piece& piece : pieces) {
    for (std::size_t i = 0; i < piece.size; ++i) {
      bytes.push_back(piece.zeros ? uint8_t{0} : static_cast<uint8_t>(random() % 255 + 1));
    }
  }
  return bytes;
}

class ReadFile : public ::testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = std::filesystem::temp_directory_path() /
            ("gif-platform-test-" + std::to_string(::getpid()) + "-" + name);
    // A reader that stops early closes the pipe: the writer then gets EPIPE, not the signal.
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_P(ReadFile, GivesEveryByte) {
  const std::vector<uint8_t> want = contents(GetParam().pieces);
  Result<platform::FileBytes> got;
  if (GetParam().pipe) {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    std::thread writer([&] {
      const int fd = ::open(path_.c_str(), O_WRONLY);
      std::size_t at = 0;
      while (fd >= 0 && at < want.size()) {
        const ssize_t n =
            ::write(fd, want.data() + at, std::min<std::size_t>(want.size() - at, 4000));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
    got = platform::read_file(path_);
    writer.join();
  } else {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(want.data()),
               static_cast<std::streamsize>(want.size()));
    got = platform::read_file(path_);
  }
  ASSERT_TRUE(got) << got.error().reason;
  ASSERT_EQ(got->size(), want.size()) << "had " << got->size() << " bytes, want " << want.size();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got->begin())) << "bytes differ";
}

// 65536: the chunk a pipe is read through, and the least its block grows to.
const std::vector<FileCase> kFileCases = [] {
  const std::vector<std::pair<const char*, std::vector<Piece>>> shapes = {
      {"empty", {}},
      {"one_byte", {{1, false}}},
      {"one_chunk", {{65536, false}}},
      {"one_chunk_and_a_byte", {{65537, false}}},
      {"zeros_then_data", {{65536 * 3, true}, {10, false}}},
      {"data_zeros_data_across_growth", {{100, false}, {65536 * 5 + 3, true}, {70000, false}}},
      {"zeros_at_the_end", {{131073, false}, {200000, true}}},
      {"only_zeros", {{300001, true}}},
  };
  std::vector<FileCase> cases;
  for (const bool pipe : {false, true}) {
    for (const auto& [name, pieces] : shapes) cases.push_back({name, pieces, pipe});
  }
  return cases;
}();

INSTANTIATE_TEST_SUITE_P(Shapes, ReadFile, ::testing::ValuesIn(kFileCases), [](const auto& info) {
  return std::string(info.param.name) + (info.param.pipe ? "_pipe" : "_file");
});

// ---- guarded ----------------------------------------------------------------------------------

#if GIF_EXCEPTIONS
struct Thrown {
  const char* name;
  void (*fail)();

  friend void PrintTo(const Thrown& t, std::ostream* os) { *os << t.name; }
};

class GuardedFailure : public ::testing::TestWithParam<Thrown> {};

TEST_P(GuardedFailure, IsOutOfMemory) {
  const Thrown& thrown = GetParam();
  const Status status = guarded([&] { thrown.fail(); });
  ASSERT_FALSE(status) << "no error";
  EXPECT_EQ(status.error().reason, "out of memory");
  const Result<int> result = guarded([&]() -> Result<int> {
    thrown.fail();
    return 1;
  });
  ASSERT_FALSE(result) << "no error";
  EXPECT_EQ(result.error().reason, "out of memory");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GuardedFailure,
    ::testing::Values(Thrown{"fail_allocation", [] { fail_allocation(); }},
                      Thrown{"vector_past_max_size",
                             [] { std::vector<int>(std::vector<int>().max_size() + 1); }},
                      Thrown{"system_refused",
                             [] {
                               throw std::system_error(
                                   std::make_error_code(std::errc::resource_unavailable_try_again));
                             }}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace gif
