#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/src/http_client/answer_parser.hpp"

namespace http = boost::beast::http;
using orvane_core::http_client::detail::AnswerParser;
using orvane_core::http_client::detail::HeaderFields;

namespace {

// Feeds `bytes` the way the client does: each put() gets what is left, and
// body bytes go into `out` with `room` each time. Returns the error that
// stopped it (none once everything was taken) and how much was used.
std::pair<boost::beast::error_code, std::size_t> feed(AnswerParser& p, std::string_view bytes, std::string* out,
                                                      std::size_t room) {
  std::size_t used = 0;
  boost::beast::error_code ec;
  while (used < bytes.size() && !p.is_done()) {
    p.body_into(out, room);
    used += p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    p.body_into(nullptr, 0);
    if (ec) break;
  }
  return {ec, used};
}

} // namespace

TEST(AnswerParser, HeadKeepsStatusAndFieldsLowerCasedInOrder) {
  AnswerParser p;
  const std::string head =
      "HTTP/1.1 201 Created\r\nContent-Type: application/json; charset=utf-8\r\nX-Multi: one\r\n"
      "Access-Control-Allow-Origin:\r\nX-MULTI:  two words \r\nContent-Length: 0\r\n\r\n";
  auto [ec, used] = feed(p, head, nullptr, 0);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(used, head.size());
  ASSERT_TRUE(p.is_header_done());
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(p.status(), 201);
  const HeaderFields expected = {{"content-type", "application/json; charset=utf-8"},
                                 {"x-multi", "one"},
                                 {"access-control-allow-origin", ""},
                                 {"x-multi", "two words"},
                                 {"content-length", "0"}};
  EXPECT_EQ(p.fields(), expected);
  EXPECT_EQ(p.take_fields(), expected);
}

TEST(AnswerParser, HeadSplitAcrossReadsStopsAtTheHead) {
  AnswerParser p;
  boost::beast::error_code ec;
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The first read ends inside a field: what was used is gone from the
  // caller's buffer, the rest comes again with the next read's bytes.
  std::string_view rest(whole.data(), 27);
  const std::size_t first = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
  EXPECT_EQ(ec, http::error::need_more);
  EXPECT_FALSE(p.is_header_done());
  rest = std::string_view(whole).substr(first);
  // The body after the head stays with the caller until it gives room.
  const std::size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(first + used, whole.size() - 5);
  EXPECT_TRUE(p.is_header_done());
  EXPECT_FALSE(p.is_done());
  EXPECT_EQ(p.status(), 200);
  ASSERT_EQ(p.fields().size(), 1u);
  EXPECT_EQ(p.fields()[0], (std::pair<std::string, std::string>{"content-length", "5"}));
}

// Body bytes go onto the caller's string up to its room, for every framing;
// the rest waits in the caller's buffer for the next chunk.
TEST(AnswerParser, BodyIsAppendedUpToTheRoomGiven) {
  struct Case {
    std::string name;
    std::string answer;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       "hello world"},
  };
  for (const auto& c : cases) {
    for (std::size_t room : {std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
      AnswerParser p;
      std::string_view rest = c.answer;
      auto [hec, head_used] = feed(p, rest, nullptr, 0);
      ASSERT_TRUE(p.is_header_done()) << c.name;
      rest.remove_prefix(head_used);
      std::string body;
      int chunks = 0;
      while (!p.is_done()) {
        // One chunk: fill up to `room`, as the client does up to its chunk size.
        std::string chunk;
        for (;;) {
          if (p.is_done() || chunk.size() >= room || rest.empty()) break;
          boost::beast::error_code ec;
          p.body_into(&chunk, room - chunk.size());
          const std::size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
          p.body_into(nullptr, 0);
          rest.remove_prefix(used);
          ASSERT_TRUE(!ec || ec == http::error::need_buffer) << c.name << ": " << ec.message();
        }
        ASSERT_LE(chunk.size(), room) << c.name;
        body += chunk;
        ASSERT_LT(++chunks, 100) << c.name << ": no progress";
      }
      EXPECT_EQ(body, c.body) << c.name << ", room " << room;
      EXPECT_TRUE(rest.empty()) << c.name;
      // The trailer's fields are not the head's.
      EXPECT_EQ(p.fields().size(), 1u) << c.name;
    }
  }
}

TEST(AnswerParser, WithoutRoomABodyByteStopsThePut) {
  AnswerParser p;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  auto [ec, used] = feed(p, answer, nullptr, 0);
  EXPECT_EQ(ec, http::error::need_buffer);
  EXPECT_EQ(used, answer.size() - 3);
  EXPECT_FALSE(p.is_done());
}

TEST(AnswerParser, BodyReadToTheCloseEndsWithEof) {
  AnswerParser p;
  std::string body;
  auto [ec, used] = feed(p, "HTTP/1.0 200 OK\r\n\r\nold", &body, 64);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(body, "old");
  EXPECT_FALSE(p.is_done());
  p.put_eof(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(p.is_done());
  EXPECT_FALSE(p.keep_alive());
}
