#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/src/text.hpp"

namespace text = orvane_core::text;

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(text::is_valid_utf8("plain — text ✓ 𝄞"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
  // ASCII is checked a word at a time: a bad or truncated sequence at any
  // place among runs of ASCII is still found, and a good one that straddles
  // a word boundary still passes.
  for (std::size_t at = 0; at <= 24; ++at) {
    for (std::string_view piece : {std::string_view("\xff"), std::string_view("\xe2\x82"), std::string_view("\x80")}) {
      std::string s(24, 'a');
      s.insert(at, piece);
      EXPECT_FALSE(text::is_valid_utf8(s)) << at;
    }
    std::string good(24, 'a');
    good.insert(at, "\xf0\x9d\x84\x9e");
    EXPECT_TRUE(text::is_valid_utf8(good)) << at;
  }
}

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("  \t{\"a\":1}\r\n"), "{\"a\":1}");
  EXPECT_EQ(text::trim("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(text::trim(" \n\t "), "");
  EXPECT_EQ(text::trim("a b"), "a b");
}

TEST(Text, IequalsAscii) {
  EXPECT_TRUE(text::iequals_ascii("tRuE", "true"));
  EXPECT_FALSE(text::iequals_ascii("true ", "true"));
}
