/*
 * Checks utf8_text against a table of byte strings: valid ones must come back unchanged, and bad
 * ones must fail with an exact message. The messages tell a broken sequence, with its length and
 * index, from input that ends too early.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gif {
namespace {

struct Utf8Case {
  const char* name;
  std::vector<uint8_t> bytes;
  // Compared as the whole message, so the wording, the length and the index are all pinned.
  const char* reason;  // nullptr: valid
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Text : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Text, ValidatesStrictly) {
  const auto& c = GetParam();
  const auto text = utf8_text(c.bytes);
  if (c.reason == nullptr) {
    ASSERT_TRUE(text) << text.error().reason;
    EXPECT_EQ(*text, std::string(c.bytes.begin(), c.bytes.end()));
  } else {
    ASSERT_FALSE(text) << "accepted";
    EXPECT_EQ(text.error().reason, c.reason);
  }
}

// The length counts the bytes that were still a possible start of a character. In
// broken_third_byte, 0xE1 0x80 at index 1 could go on but 0x41 cannot follow, hence 2 bytes from
// index 1. In overlong_e0, 0x80 is already out of range after 0xE0, so the lead alone counts: 1
// byte. In narrowed_then_end, 0xA0 is allowed after 0xE0 and the input just stops, so it is
// incomplete instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    ::testing::Values(
        Utf8Case{"ascii", {'G', 'I', 'F'}, nullptr},
        Utf8Case{"two_three_four_bytes",
                 {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
                 nullptr},
        Utf8Case{
            "lone_continuation", {'a', 0x80}, "invalid utf-8 sequence of 1 bytes from index 1"},
        Utf8Case{
            "overlong_lead_c0", {0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"lead_f5", {0xF5, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{
            "overlong_e0", {0xE0, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{
            "surrogate_ed", {0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"overlong_f0",
                 {0xF0, 0x80, 0x80, 0x80},
                 "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"above_10ffff",
                 {0xF4, 0x90, 0x80, 0x80},
                 "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"broken_third_byte",
                 {'x', 0xE1, 0x80, 0x41},
                 "invalid utf-8 sequence of 2 bytes from index 1"},
        Utf8Case{"broken_fourth_byte",
                 {0xF0, 0x90, 0x80, 0x41},
                 "invalid utf-8 sequence of 3 bytes from index 0"},
        Utf8Case{
            "ends_after_lead", {'a', 'b', 0xC3}, "incomplete utf-8 byte sequence from index 2"},
        Utf8Case{
            "ends_inside_four", {0xF0, 0x90, 0x80}, "incomplete utf-8 byte sequence from index 0"},
        Utf8Case{"narrowed_then_end", {0xE0, 0xA0}, "incomplete utf-8 byte sequence from index 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gif
