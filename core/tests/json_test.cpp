#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/src/json.hpp"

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

namespace {

// What a document of `text` gives for read_inner_members' question: the
// members `names` of the top-level object's member `outer`, scalars only.
std::expected<bool, json::ParseError> members_from_document(std::string_view text, std::string_view outer,
                                                           std::span<const std::string_view> names,
                                                           std::span<json::Json> values,
                                                           const json::ParseOptions& options) {
  auto doc = json::parse(text, options);
  if (!doc) return std::unexpected(doc.error());
  for (auto& v : values) v = nullptr;
  if (!doc->is_object()) return false;
  auto it = doc->find(std::string(outer));
  if (it == doc->end()) return false;
  if (!it->is_object()) return true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto m = it->find(std::string(names[i]));
    if (m != it->end() && !m->is_structured()) values[i] = *m;
  }
  return true;
}


// Inputs for the reader's quick passes and its full parser alike: the kinds
// of scalars and containers, repeated members, the depth limit at its edge,
// and what the quick passes leave to the full parser.
std::vector<std::string> tricky_texts() {
  const std::string deep_ok = "{\"u\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string deep_bad = "{\"u\":" + std::string(128, '[') + std::string(128, ']') + "}";
  const std::string deep_in_u = "{\"u\":{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}}";
  const std::string deep_in_u_bad = "{\"u\":{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}}";
  return {
      // found, scalar kinds, and the large and negative integers
      R"({"u":{"a":1,"b":-2,"c":18446744073709551615}})",
      R"({"u":{"a":1.5,"b":"x","c":true},"z":[{"u":{"a":9}}]})",
      R"({"u":{"a":null,"b":false}})",
      R"({"u":{"a":1e400}})",
      R"({"u":{"a":99999999999999999999999}})",
      R"({"u":{"a":-0,"b":-9223372036854775809}})",
      // containers where scalars are wanted, nested names that do not count
      R"({"u":{"a":{"a":1},"b":[2],"c":3}})",
      R"({"x":{"a":1},"u":{"q":{"a":5}}})",
      R"({"u":{"a":[{"b":1}],"b":{"u":{"c":2}}}})",
      // missing, null, a non-object, an array
      R"({"x":{"a":1}})",
      R"({"u":null})",
      R"({"u":"text"})",
      R"({"u":[{"a":1}]})",
      R"([{"u":{"a":1}}])",
      R"("u")",
      "7",
      // duplicates: the last one counts, at both levels
      R"({"u":{"a":1,"b":2},"u":{"c":3}})",
      R"({"u":{"a":1},"u":null})",
      R"({"u":null,"u":{"a":4}})",
      R"({"u":{"a":1,"a":"x","b":2,"b":3}})",
      R"({"u":{"a":1,"a":{"n":1}}})",
      R"({"u":{"a":{"n":1},"a":1}})",
      R"({"u":{"a":1},"u":[1]})",
      // depth limit, at the edge and past it
      deep_ok, deep_bad, deep_in_u, deep_in_u_bad,
      // invalid: syntax, end, trailing characters, bad UTF-8, escapes
      "", " ", "{", R"({"u":{"a":1})", R"({"u":{"a":1}} x)", R"({"u":{"a":1}}})", R"({"u":{"a":01}})",
      R"({"u":{"a":1,}})", "{\"u\":{\"a\":\"\xff\"}}", "{\"u\":{\"a\xc3\":1}}", R"({"u":{"a":"\ud800"}})",
      R"({"\u0075":{"\u0061":5}})", "{\"u\":{\"a\":1}}\n\n \t", "{\n\"u\":\n{\"a\":tru}}",
      R"({"u":{"a":1}}/**/)",
      // what the quick pass reads itself, and what it leaves to the full one:
      // escapes, surrogate pairs, UTF-8 at the edges of its ranges, numbers
      // near the limits of their types, a byte-order mark, whitespace
      R"({"u":{"a":"q\"\\\/\b\f\n\r\t\u00e9","b":"\ud83d\ude00","c":"\u0000"}})",
      R"({"u":{"a":"\ud83d\u0041"}})", R"({"u":{"a":"\ude00"}})", R"({"u":{"a":"\u12"}})", R"({"u":{"a":"\x"}})",
      "{\"u\":{\"a\":\"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\xc2\x80\xdf\xbf\"}}",
      "{\"u\":{\"a\":\"\xe0\x9f\xbf\"}}", "{\"u\":{\"a\":\"\xed\xa0\x80\"}}", "{\"u\":{\"a\":\"\xf4\x90\x80\x80\"}}",
      "{\"u\":{\"a\":\"\xf0\x8f\xbf\xbf\"}}", "{\"u\":{\"a\":\"\xc1\xbf\"}}", "{\"u\":{\"a\":\"\xf5\x80\x80\x80\"}}",
      "{\"u\":{\"a\":\"\xe2\x82\"}}", "{\"u\":{\"a\":\"\xe2\x82", "{\"u\":{\"a\":\"\x80\"}}",
      "{\"u\":{\"a\":\"tab\there\"}}", "{\"u\":{\"a\":\"\x7f\"}}",
      R"({"u":{"a":1e5,"b":1.5E-3,"c":-2.5e+2}})", R"({"u":{"a":1e-400}})", R"({"x":1e309,"u":{"a":1}})",
      R"({"u":{"a":123456789012345678,"b":-123456789012345678,"c":1234567890123456789}})",
      R"({"u":{"a":9223372036854775807,"b":-9223372036854775808,"c":18446744073709551616}})",
      "{\"u\":{\"a\":" + std::string(400, '7') + "}}", "{\"x\":" + std::string(400, '7') + ",\"u\":{}}",
      "{\"u\":{\"a\":0." + std::string(400, '1') + "}}",
      R"({"u":{"a":-}})", R"({"u":{"a":1.}})", R"({"u":{"a":.5}})", R"({"u":{"a":+1}})", R"({"u":{"a":1e}})",
      R"({"u":{"a":-01}})", R"({"u":{"a":1.5.5}})", R"({"u":{"a":truex}})", R"({"u":{"a":nul}})",
      "\xef\xbb\xbf{\"u\":{\"a\":1}}", "\xef\xbb{\"u\":{\"a\":1}}",
      " \t\r\n{ \"u\" :\n{ \"a\" : 1 , \"b\" : [ ] , \"c\" : { } } } \r\n",
      R"({"u":{"\u0061":1,"b":2}})", R"({"x":{"\u0061":{"u":1}},"u":{"b":"\u0041"}})", R"({"u\u0000":{"a":1}})",
      R"({"x":{"u":{"a":1}},"y":[{"u":2}],"u":{"z":{"a":3},"a":4}})",
      R"({"u":{"a":1},"x":"u","u":{"b":2}})", R"({})", R"([])", R"({"u":{}})", R"({"u":{"a":1}})",
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"u":{"a":9,"b":1,"c":10}})",
  };
}

} // namespace

TEST(JsonReadInnerMembers, AgreesWithTheDocumentOnEveryInput) {
  const auto texts = tricky_texts();
  const std::string_view names[] = {"a", "b", "c"};
  for (bool reject : {false, true}) {
    json::ParseOptions options;
    options.reject_duplicate_keys = reject;
    for (const auto& text : texts) {
      json::Json want[3], got[3] = {1, 2, 3};
      auto expected = members_from_document(text, "u", names, want, options);
      auto actual = json::read_inner_members(text, "u", names, got, options);
      ASSERT_EQ(actual.has_value(), expected.has_value()) << text << " reject=" << reject;
      if (expected) {
        EXPECT_EQ(*actual, *expected) << text;
        for (int i = 0; i < 3; ++i) {
          EXPECT_EQ(got[i], want[i]) << text << " member " << i;
          EXPECT_EQ(got[i].type(), want[i].type()) << text << " member " << i;
        }
      } else {
        EXPECT_EQ(actual.error().kind, expected.error().kind) << text;
        EXPECT_EQ(actual.error().line, expected.error().line) << text;
        EXPECT_EQ(actual.error().column, expected.error().column) << text;
        EXPECT_EQ(actual.error().duplicate_key, expected.error().duplicate_key) << text;
      }
    }
  }
}

// Whatever path a document takes, it is the one nlohmann's own parser
// makes of the text, every value of the same type (only the depth limit
// is ours); a refused text is refused by both.
TEST(JsonParse, AgreesWithNlohmannOnEveryInput) {
  const std::function<void(const json::Json&, const json::Json&, const std::string&)> same =
      [&](const json::Json& a, const json::Json& b, const std::string& text) {
        ASSERT_EQ(a.type(), b.type()) << text;
        ASSERT_EQ(a.size(), b.size()) << text;
        if (a.is_object()) {
          for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            ASSERT_EQ(ia.key(), ib.key()) << text;
            same(*ia, *ib, text);
          }
        } else if (a.is_array()) {
          for (std::size_t i = 0; i < a.size(); ++i) same(a[i], b[i], text);
        } else {
          EXPECT_EQ(json::dump(a), json::dump(b)) << text;
        }
      };
  auto texts = tricky_texts();
  texts.insert(texts.end(), {
      R"({"k":"\u00e9\ud83d\ude00\u0000\/","k2":["\"",1e5,-0.0,0.5e-3,2E+2,1.7976931348623157e308]})",
      R"({"z":1,"a":{"z":[],"a":{}},"z":2})",
      R"([1,-1,9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809])",
      R"([4.9e-324,2.2250738585072014e-308,1e-400,-1e-400,1.7976931348623159e308])",
      "[" + std::string(300, '9') + ",0." + std::string(400, '0') + "1]",
      R"(  "top"  )", "true", " null ", "-1.5",
  });
  for (const auto& text : texts) {
    const auto ours = json::parse(text);
    const auto theirs = json::Json::parse(text.begin(), text.end(), nullptr, false);
    if (!ours && ours.error().kind == json::ParseError::Kind::TooDeep) continue;
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << text;
    if (ours) same(*ours, theirs, text);
  }
}

// A bound on memory refuses a document of tiny containers early, at the
// value that passes it; both parsers (the quick one and the full one) charge
// exactly what document_cost() counts, so a bound of that much lets the
// document through and one byte less refuses it.
TEST(JsonParse, MemoryIsBoundedAsDocumentCostCounts) {
  std::string empties = "[";
  for (int i = 0; i < 100000; ++i) empties += i ? ",[]" : "[]";
  empties += "]";
  json::ParseOptions bounded;
  bounded.max_bytes = 1000;
  auto v = json::parse(empties, bounded);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Kind::TooLarge);
  // The root array (48 bytes) and fourteen empty arrays (64 each) fit; the
  // fifteenth, whose bracket is column 44, does not.
  EXPECT_EQ(v.error().message(), "document larger than 1000 bytes in memory at line 1 column 44");
  EXPECT_TRUE(json::parse(empties));

  auto texts = tricky_texts();
  texts.insert(texts.end(), {
      R"({"role":"user","content":"a string longer than fifteen bytes","tools":[{"type":"function"}]})",
      R"({"escaped \u00e9 key of some length":"\u00e9\n and more text after the escapes"})",
      R"([[],{},"",0,1.5,null,true,[[[]]],{"k":{"k":{}}}])", "\"just a long top-level string value\"", "7",
  });
  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  for (const auto& text : texts) {
    const auto doc = json::parse(text, strict);
    if (!doc) continue;
    const std::size_t cost = json::document_cost(*doc);
    json::ParseOptions exact = strict;
    exact.max_bytes = cost;
    EXPECT_TRUE(json::parse(text, exact)) << text;
    exact.max_bytes = cost - 1;
    const auto refused = json::parse(text, exact);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind, Kind::TooLarge) << text;
  }
}

// Documents parsed at once share a budget. Each takes what it costs from it
// while it is built (both parsers, the full one also after the quick pass
// gave up) and keeps exactly that until its hold goes; a parse that finds no
// room stops, says how far it got, and gives back everything it took. The
// bound per document is checked first.
TEST(JsonParse, SharedBudgetHoldsWhatEachDocumentCosts) {
  std::string empties = "[";
  for (int i = 0; i < 100000; ++i) empties += i ? ",[]" : "[]";
  empties += "]";
  auto texts = tricky_texts();
  texts.insert(texts.end(), {
      empties,                                                    // steps of room ahead of the charges
      "[\"" + std::string(200000, 'x') + "\"]",                  // one string larger than a step
      "\xef\xbb\xbf" + empties,                                    // the full parser only
      R"({"name":"a","name":"b"})",                               // refused as a duplicate, not for room
  });
  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  for (const auto& text : texts) {
    const auto plain = json::parse(text, strict);
    if (!plain) {
      // What parse() refuses is refused alike, with the budget left as it was.
      auto budget = std::make_shared<json::ParseBudget>(std::size_t{1} << 30);
      const auto refused = json::parse(text, strict, budget);
      ASSERT_FALSE(refused) << text.substr(0, 40);
      EXPECT_EQ(refused.error().kind, plain.error().kind) << text.substr(0, 40);
      EXPECT_EQ(refused.error().message(), plain.error().message()) << text.substr(0, 40);
      EXPECT_EQ(budget->used(), 0u) << text.substr(0, 40);
      continue;
    }
    const std::size_t cost = json::document_cost(*plain);
    // Room for exactly the document: it holds its cost until the hold goes.
    auto budget = std::make_shared<json::ParseBudget>(cost);
    {
      auto held = json::parse(text, strict, budget);
      ASSERT_TRUE(held) << text.substr(0, 40);
      EXPECT_EQ(held->json, *plain);
      EXPECT_EQ(held->hold.bytes(), cost) << text.substr(0, 40);
      EXPECT_EQ(budget->used(), cost) << text.substr(0, 40);
      // A second one finds no room while the first holds it.
      const auto second = json::parse(text, strict, budget);
      ASSERT_FALSE(second) << text.substr(0, 40);
      EXPECT_EQ(second.error().kind, Kind::NoRoom) << text.substr(0, 40);
      EXPECT_EQ(budget->used(), cost) << text.substr(0, 40);
    }
    EXPECT_EQ(budget->used(), 0u) << text.substr(0, 40);
    // One byte short: no room, at the last value, and nothing kept.
    auto short_one = std::make_shared<json::ParseBudget>(cost - 1);
    const auto refused = json::parse(text, strict, short_one);
    ASSERT_FALSE(refused) << text.substr(0, 40);
    EXPECT_EQ(refused.error().kind, Kind::NoRoom) << text.substr(0, 40);
    EXPECT_EQ(refused.error().needed, cost) << text.substr(0, 40);
    EXPECT_EQ(short_one->used(), 0u) << text.substr(0, 40);
    // Past the bound per document: TooLarge, whatever the room.
    json::ParseOptions bounded = strict;
    bounded.max_bytes = cost - 1;
    const auto large = json::parse(text, bounded, short_one);
    ASSERT_FALSE(large) << text.substr(0, 40);
    EXPECT_EQ(large.error().kind, Kind::TooLarge) << text.substr(0, 40);
    EXPECT_EQ(short_one->used(), 0u) << text.substr(0, 40);
  }
  // No budget: parse() as it is, with nothing held.
  const auto alone = json::parse(empties, strict, nullptr);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->hold.bytes(), 0u);
}

// Compact text is nlohmann's own, byte for byte, whichever way it is made:
// escapes of every control character, the quote and the backslash, text
// beyond ASCII kept or replaced when it is no UTF-8, the integer limits,
// numbers with fractions, containers, binary values.
TEST(JsonDump, SameTextAsNlohmann) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  std::vector<json::Json> values = {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0.1, -0.0, 1.0,
      1e300, 5e-324, "", "plain text / with a slash", controls, "quote \" and backslash \\ and del \x7f",
      "caf\xc3\xa9 \xf0\x9f\x98\x80", "bad \xff byte", "cut \xe2\x82", json::Json::array(), json::Json::object(),
      json::Json::binary({1, 2, 3}),
  };
  json::Json object = json::Json::object();
  json::Json array = json::Json::array();
  for (std::size_t i = 0; i < values.size(); ++i) {
    object["k" + std::to_string(i)] = values[i];
    array.push_back(values[i]);
  }
  object[controls] = 1;
  object["\xff key"] = array;
  object["caf\xc3\xa9"] = object;
  values.push_back(object);
  values.push_back(array);
  for (const auto& v : values) {
    EXPECT_EQ(json::dump(v), v.dump(-1, ' ', false, json::Json::error_handler_t::replace))
        << v.dump(-1, ' ', true, json::Json::error_handler_t::replace);
  }
}

TEST(JsonReadInnerMembers, BoundedDepthOnHostileInput) {
  const std::string deep = "{\"u\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  json::Json v[1];
  const std::string_view names[] = {"a"};
  auto r = json::read_inner_members(deep, "u", names, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nesting deeper than 128 levels at line 1 column 133");
}
