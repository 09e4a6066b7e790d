// Allocation failure anywhere in a parse: with the k-th allocation failing, for every k and every
// prefix of a few files, decode_internal must report "out of memory" and nothing else; once k
// passes the allocations a parse makes, it must give what it gives without a failure. A failure
// that reaches a noexcept function ends the test binary.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/parser.h"
#include "support/failing_allocator.h"
#include "support/fixtures.h"
#include "support/gif_builder.h"
#include "testing/decoded.h"

namespace gif {
namespace {

using test::FailingAllocation;
using test::GifBuilder;

std::string outcome(const Result<DecodedGif>& gif) { return gif ? "success" : gif.error().reason; }

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A file with every kind of block, each with text long enough to be allocated: an application
// identifier of 20 bytes, a comment, plain text, an unknown extension, a local table, an
// interlaced image and an image without control data.
std::vector<uint8_t> every_block() {
  GifBuilder b;
  b.header().screen(4, 4, 0x81).color_table(1);
  b.raw({0x21, 0xFF, 20}).raw(bytes_of("LONGAPPLICATION1.0.0")).raw({3, 1, 0, 0, 0});
  b.raw({0x21, 0xFE, 4, 'a', 'b', 'c', 'd', 0});
  b.raw({0x21, 0x01, 2, 0, 0, 1, 'x', 0});
  b.raw({0x21, 0x7A, 1, 9, 0});
  const std::vector<uint8_t> indices = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
  b.gce(0x05, 10, 1).descriptor(0, 0, 4, 4, true, 2).image_data(indices, 3);
  b.descriptor(1, 1, 2, 2).image_data({1, 0, 0, 1}).trailer();
  return b.bytes();
}

// Errors whose text is built from the input: a wrong signature, an identifier that is not
// UTF-8 (byte 8 is a lead byte without its continuation).
std::vector<uint8_t> bad_signature() { return GifBuilder{}.raw(bytes_of("GIX")).bytes(); }
std::vector<uint8_t> bad_identifier() {
  GifBuilder b;
  b.header().screen(1, 1).raw({0x21, 0xFF, 17}).raw(bytes_of("NETSCAPE\xC3(2.0abcd"));
  return b.raw({0}).trailer().bytes();
}

struct Input {
  const char* name;
  std::vector<uint8_t> (*bytes)();
  bool has_image;

  friend void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }
};

const Input kInputs[] = {
    {"one_pixel", [] { return test::read_fixture("one-pixel.gif"); }, true},
    {"every_block", &every_block, true},
    {"bad_signature", &bad_signature, false},
    {"bad_identifier", &bad_identifier, false},
};

// A prefix cut inside image data fails in the LZW decoder.
bool cut_in_image_data(const Result<DecodedGif>& gif) {
  return !gif && gif.error().reason.find("in handle_image_descriptor") != std::string::npos &&
         (gif.error().reason.starts_with("Unable to get data_sub_blocks_count") ||
          gif.error().reason.starts_with("Unable to get block in"));
}

// Every prefix whose plain parse is (or is not) cut inside image data, every k. Returns how many
// prefixes were tried.
std::size_t sweep(const std::vector<uint8_t>& file, bool image_data_cuts) {
  std::size_t prefixes = 0;
  for (std::size_t keep = 0; keep <= file.size(); ++keep) {
    const auto input = std::span(file).first(keep);
    const Result<DecodedGif> plain = decode_internal(input);
    if (cut_in_image_data(plain) != image_data_cuts) continue;
    ++prefixes;
    for (std::size_t k = 1;; ++k) {
      std::optional<Result<DecodedGif>> got;
      bool fired = false;
      {
        const FailingAllocation failing(k);
        got.emplace(decode_internal(input));
        fired = failing.fired();
      }
      if (!fired) {
        EXPECT_EQ(outcome(*got), outcome(plain)) << "prefix " << keep << ", no failure";
        if (*got && plain) EXPECT_TRUE(**got == *plain) << "prefix " << keep;
        break;
      }
      EXPECT_EQ(outcome(*got), "out of memory")
          << "prefix " << keep << " of " << file.size() << ", allocation " << k << " failed";
      if (!*got) EXPECT_EQ(got->error().kind, ErrorKind::Memory);
    }
  }
  return prefixes;
}

class AllocationFailure : public ::testing::TestWithParam<Input> {};

TEST_P(AllocationFailure, EveryFailedAllocationIsOutOfMemory) {
  const std::vector<uint8_t> file = GetParam().bytes();
  if (GetParam().has_image) {
    const Result<DecodedGif> whole = decode_internal(file);
    ASSERT_TRUE(whole) << outcome(whole);  // so that the sweep meets success too
  }
  EXPECT_GT(sweep(file, false), 0u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, AllocationFailure, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Cuts in image data meet the errors of the sub-block scanner.
TEST(AllocationFailureInImageData, EveryFailedAllocationIsOutOfMemory) {
  for (const Input& input : kInputs) {
    if (!input.has_image) continue;
    EXPECT_GT(sweep(input.bytes(), true), 0u) << input.name;
  }
}

TEST(FailingAllocator, FailsExactlyTheArmedAllocation) {
  std::optional<std::string> first, second;
  bool threw = false;
  bool fired = false;
  {
    const FailingAllocation failing(2);
    first.emplace(100, 'a');
    try {
      second.emplace(100, 'b');
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    fired = failing.fired();
  }
  EXPECT_TRUE(threw);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(first && !second);
  const std::string after(100, 'c');  // disarmed: allocations succeed again
  EXPECT_EQ(after.size(), 100u);
}

}  // namespace
}  // namespace gif
