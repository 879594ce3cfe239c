// The built-in HTTP client's answer parser against Beast's response parser
// with a buffer body (what the client used before), both driven the way the
// client drives them: the answer arrives in pieces, interim heads are
// skipped, body bytes are taken up to the room left in the chunk being
// built, and a body without framing ends with the stream. Every put() must
// use as many bytes and end with the same error; status, fields, body, end
// and connection reuse must agree.
//
// Input: byte 0 the piece size (0: the whole answer at once), byte 1 the
// chunk size, byte 2 bit 0 a head-only request; then the answer's bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/src/http_client/answer_parser.hpp"

namespace http = boost::beast::http;
using boost::beast::error_code;
using orvane_core::http_client::detail::AnswerParser;
using orvane_core::http_client::detail::HeaderFields;

namespace {

constexpr std::uint32_t kHeadLimit = 100 * 1024;

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "answer parser differs from Beast's: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) mismatch(what);
}

class Pair {
 public:
  explicit Pair(bool head_only) : head_only_(head_only) { reset(); }

  // Fresh parsers for the next head (after an interim one).
  void reset() {
    ref_.emplace();
    ours_.emplace();
    for (http::basic_parser<false>* p : {static_cast<http::basic_parser<false>*>(&*ref_),
                                         static_cast<http::basic_parser<false>*>(&*ours_)}) {
      p->header_limit(kHeadLimit);
      p->body_limit(boost::none);
      if (head_only_) p->skip(true);
    }
  }

  // One put() into both: body bytes (if `room` > 0) go onto the chunks.
  std::size_t put(std::string_view in, std::size_t room, error_code& ec) {
    auto& body = ref_->get().body();
    if (scratch_.size() < room) scratch_.resize(room);
    body.data = room > 0 ? scratch_.data() : nullptr;
    body.size = room;
    error_code ref_ec;
    const std::size_t ref_used = ref_->put(boost::asio::buffer(in.data(), in.size()), ref_ec);
    ref_chunk_.append(scratch_.data(), room - body.size);

    ours_->body_into(room > 0 ? &our_chunk_ : nullptr, room);
    const std::size_t used = ours_->put(boost::asio::buffer(in.data(), in.size()), ec);
    ours_->body_into(nullptr, 0);

    check(used == ref_used, "bytes used");
    check(ec == ref_ec, "error");
    same_state();
    return used;
  }

  void put_eof(error_code& ec) {
    error_code ref_ec;
    ref_->put_eof(ref_ec);
    ours_->put_eof(ec);
    check(ec == ref_ec, "error at the end of the stream");
    same_state();
  }

  void same_state() const {
    check(ours_->is_header_done() == ref_->is_header_done(), "head done");
    check(ours_->is_done() == ref_->is_done(), "done");
    check(our_chunk_ == ref_chunk_, "body bytes");
    if (ref_->is_header_done()) {
      check(ours_->keep_alive() == ref_->keep_alive(), "keep-alive");
      check(ours_->status() == static_cast<int>(ref_->get().result_int()), "status");
    }
  }

  // The head's fields as the client hands them on. Beast's container puts a
  // repeated field after the last one of its name; ours keep arrival order,
  // so both are compared grouped that way.
  void same_fields() const {
    HeaderFields expected;
    for (const auto& f : ref_->get()) expected.emplace_back(lower(f.name_string()), std::string(f.value()));
    const HeaderFields& arrived = ours_->fields();
    HeaderFields grouped;
    std::vector<bool> taken(arrived.size(), false);
    for (std::size_t i = 0; i < arrived.size(); ++i) {
      if (taken[i]) continue;
      for (std::size_t j = i; j < arrived.size(); ++j) {
        if (taken[j] || !iequal(arrived[j].first, arrived[i].first)) continue;
        taken[j] = true;
        grouped.push_back(arrived[j]);
      }
    }
    if (grouped != expected) {
      for (const auto& [n, v] : expected) std::fprintf(stderr, "Beast: [%s] [%s]\n", n.c_str(), v.c_str());
      for (const auto& [n, v] : arrived) std::fprintf(stderr, "ours:  [%s] [%s]\n", n.c_str(), v.c_str());
      mismatch("fields");
    }
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  static bool iequal(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

  int status() const { return ours_->status(); }
  bool header_done() const { return ours_->is_header_done(); }
  bool done() const { return ours_->is_done(); }
  std::size_t chunk_size() const { return our_chunk_.size(); }
  void chunk_handed_on() {
    our_chunk_.clear();
    ref_chunk_.clear();
  }

 private:
  bool head_only_;
  std::optional<http::response_parser<http::buffer_body>> ref_;
  std::optional<AnswerParser> ours_;
  std::vector<char> scratch_;
  std::string ref_chunk_;
  std::string our_chunk_;
};

void run(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const std::size_t piece = data[0] == 0 ? std::string_view::npos : 1 + data[0] % 16;
  const std::size_t chunk_size = data[1] >= 192 ? 64 * 1024 : 1 + data[1] % 64;
  Pair parsers((data[2] & 1) != 0);
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  std::string buffer;
  // Appends the next piece of the answer; false at the end of the stream.
  auto read_more = [&] {
    if (input.empty()) return false;
    const std::size_t n = std::min(piece, input.size());
    buffer.append(input.substr(0, n));
    input.remove_prefix(n);
    return true;
  };
  auto consume = [&](std::size_t n) { buffer.erase(0, n); };

  // The head, skipping interim ones.
  for (bool head = false; !head;) {
    if (buffer.empty() && !read_more()) return;
    while (!buffer.empty()) {
      error_code ec;
      consume(parsers.put(buffer, 0, ec));
      if (ec == http::error::need_more) {
        if (!read_more()) return;
        continue;
      }
      if (ec) return;
      if (!parsers.header_done()) continue;
      const int status = parsers.status();
      if (status >= 100 && status < 200 && status != 101) {
        parsers.reset();
        continue;
      }
      head = true;
      break;
    }
  }
  parsers.same_fields();

  // The body, chunk by chunk.
  for (bool want_more = buffer.empty();;) {
    if (parsers.done()) return;
    if (want_more) {
      if (!read_more()) {
        error_code ec;
        parsers.put_eof(ec);
        return;
      }
      want_more = false;
    }
    if (parsers.chunk_size() >= chunk_size) parsers.chunk_handed_on();
    error_code ec;
    consume(parsers.put(buffer, chunk_size - parsers.chunk_size(), ec));
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) return;
    want_more = ec == http::error::need_more || buffer.empty();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(data, size);
  } catch (const std::length_error&) {
    // Beast's own field container refuses a field past 64 KiB (the client's
    // parser takes it): nothing to compare.
  }
  return 0;
}
