#include <gtest/gtest.h>

#include <string>

#include "orvane/core/json.hpp"

namespace json = orvane_core::json;
using Kind = json::ParseError::Kind;

TEST(JsonParse, AcceptsValuesAndKeepsLastDuplicateByDefault) {
  auto v = json::parse(R"({"a":1,"b":[true,null,"x"],"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  EXPECT_EQ(json::dump(*v), R"({"a":2,"b":[true,null,"x"]})");
  EXPECT_TRUE(json::parse("  42 "));
  EXPECT_TRUE(json::parse("[]"));
}

TEST(JsonParse, ErrorKindsAndPositions) {
  struct Case {
    std::string text;
    Kind kind;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"", Kind::UnexpectedEnd, 1, 0},
      {"{\"a\":", Kind::UnexpectedEnd, 1, 5},
      {"{\"a\":1} x", Kind::TrailingCharacters, 1, 9},
      {"{\"a\" 1}", Kind::Syntax, 1, 6},
      {"{\n\"a\":tru}", Kind::Syntax, 2, 8},
      {"[1,]", Kind::Syntax, 1, 4},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, c.kind) << c.text;
    EXPECT_EQ(v.error().line, c.line) << c.text;
    EXPECT_EQ(v.error().column, c.column) << c.text;
  }
}

TEST(JsonParse, MessagesNeverQuoteTheInput) {
  const std::string secret = "s3cr3t-value-0123456789";
  for (const std::string& text :
       {"{\"master_key\":\"" + secret + "\"", secret, "{\"k\":" + secret + "}",
        "[\"" + secret + "\"] " + secret, "\"" + secret + "\xff\""}) {
    auto v = json::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message().find("s3cr3t"), std::string::npos) << v.error().message();
  }
}

TEST(JsonParse, DepthIsBounded) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto v = json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Kind::TooDeep);
  EXPECT_EQ(v.error().message(), "nesting deeper than 128 levels at line 1 column 129");

  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(ok));
}

TEST(JsonParse, DuplicateKeysCanBeRejected) {
  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  auto v = json::parse(R"({"a":{"b":1,"b":2}})", strict);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Kind::DuplicateKey);
  EXPECT_EQ(v.error().duplicate_key, "b");
  EXPECT_TRUE(json::parse(R"({"a":{"b":1},"b":2})", strict));
}
