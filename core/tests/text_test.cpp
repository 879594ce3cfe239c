#include <gtest/gtest.h>

#include "orvane/core/text.hpp"

namespace text = orvane_core::text;

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(text::is_valid_utf8("plain — text ✓ 𝄞"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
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
