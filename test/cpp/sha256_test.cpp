#include "core/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace gif {
namespace {

using Kernel = Sha256::Kernel;

std::string digest_of(Kernel kernel, std::span<const uint8_t> bytes) {
  Sha256 hash(kernel);
  hash.update(bytes);
  const Sha256Digest digest = hash.finish();
  return hex_text(digest);
}

std::vector<uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A byte sequence with no period a block long: catches words read from the wrong offset.
std::vector<uint8_t> patterned(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 2463534242u;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

const char* kernel_name(Kernel kernel) {
  return kernel == Kernel::Portable ? "portable" : "sha_extensions";
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

// Names the case in failure messages instead of dumping a million bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

// FIPS 180-2 appendix B, and lengths around the padding's edges (a run of 'a', digests by
// coreutils sha256sum).
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks_448_bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"two_blocks_896_bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a_55", std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"a_56", std::string(56, 'a'),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"a_63", std::string(63, 'a'),
     "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"a_64", std::string(64, 'a'),
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"a_65", std::string(65, 'a'),
     "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {"a_119", std::string(119, 'a'),
     "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {"a_million", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

class KnownDigest : public ::testing::TestWithParam<std::tuple<Kernel, Vector>> {};

TEST_P(KnownDigest, MatchesReference) {
  const auto& [kernel, v] = GetParam();
  if (!Sha256::available(kernel)) GTEST_SKIP() << kernel_name(kernel) << " not on this machine";
  EXPECT_EQ(digest_of(kernel, text_bytes(v.message)), v.digest)
      << v.name << " with the " << kernel_name(kernel) << " kernel";
}

INSTANTIATE_TEST_SUITE_P(Vectors, KnownDigest,
                         ::testing::Combine(::testing::Values(Kernel::Portable,
                                                              Kernel::ShaExtensions),
                                            ::testing::ValuesIn(kVectors)),
                         [](const auto& info) {
                           return std::string(kernel_name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Every split of a message into two pieces, and a feed in pieces of every size up to two blocks,
// gives the digest of the whole.
TEST(Sha256Pieces, AnySplitGivesTheWholeDigest) {
  const std::vector<uint8_t> bytes = patterned(200);
  const std::string whole = digest_of(Kernel::Portable, bytes);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    Sha256 hash;
    hash.update(std::span(bytes).first(cut));
    hash.update(std::span(bytes).subspan(cut));
    EXPECT_EQ(hex_text(hash.finish()), whole) << "cut at " << cut;
  }
  for (std::size_t piece = 1; piece <= 128; ++piece) {
    Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      hash.update(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
    EXPECT_EQ(hex_text(hash.finish()), whole) << "pieces of " << piece;
  }
}

// The instruction kernel against the portable one on every length up to five blocks.
TEST(Sha256Kernels, AgreeOnEveryLength) {
  if (!Sha256::available(Kernel::ShaExtensions)) GTEST_SKIP() << "no SHA instructions here";
  const std::vector<uint8_t> bytes = patterned(5 * 64 + 1);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const auto message = std::span(bytes).first(n);
    ASSERT_EQ(digest_of(Kernel::ShaExtensions, message), digest_of(Kernel::Portable, message))
        << "length " << n;
  }
}

// 2^29 + 1 bytes: the bit count no longer fits in 32 bits (an index stream of 65535 x 65535 is
// eight times longer).
TEST(Sha256Length, BitCountPastThirtyTwoBits) {
  const std::vector<uint8_t> zeros(std::size_t{1} << 20);
  Sha256 hash;
  for (int i = 0; i < 512; ++i) hash.update(zeros);
  hash.update(std::span(zeros).first(1));
  EXPECT_EQ(hex_text(hash.finish()),
            "7c40fe5ce847740d0f0d0cdde3949d6585804cdec3ae61a15b923165699c8137");
}

TEST(HexText, TwoLowerCaseDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_text(bytes), "000fa5ff");
  EXPECT_EQ(hex_text({}), "");
}

}  // namespace
}  // namespace gif
