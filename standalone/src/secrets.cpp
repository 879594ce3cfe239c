/*
 * Turns chosen members of one JSON line into environment variables. read_and_apply runs the steps
 * in order: read_line collects the bytes, parse_line checks them and builds the complete list of
 * pairs, and only then is the environment changed. A line refused in either of the first two steps
 * therefore sets nothing.
 */
#include "standalone/src/secrets.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "core/src/text.hpp"

namespace orvane_standalone::secrets {
namespace {

constexpr std::string_view kPrefix = "--secrets-from-stdin: ";

// JSON member name, then the variable it fills. parse_line walks this list, so its order, not the
// line's, decides the order of assignment, and members not listed are ignored.
constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
    {"master_key", "ORVANE_MASTER_KEY"},
    {"console_token", "ORVANE_CONSOLE_TOKEN"},
    {"db_path", "ORVANE_DB_PATH"},
    {"bind", "ORVANE_BIND"},
};

orvane_core::Error fail(std::string_view what) {
  return orvane_core::Error(fmt::format("{}{}", kPrefix, what));
}

} // namespace

std::expected<std::string, orvane_core::Error> read_line(int fd) {
  std::string line;
  // One byte at a time: whatever follows the line feed stays unread.
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    // End of input also ends the line, so a last line without a line feed is accepted and an empty
    // stream yields an empty string, which parse_line refuses.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail(fmt::format("read stdin failed: {}", std::strerror(errno))));
    }
    line += c;
    if (c == '\n') break;
    // Tested after the line feed check, so 1,048,576 bytes plus a line feed still pass, while one
    // more byte before the line feed fails.
    if (line.size() > kMaxLineBytes) {
      return std::unexpected(fail(
          fmt::format("read stdin failed: line longer than {} bytes", kMaxLineBytes)));
    }
  }
  if (!orvane_core::text::is_valid_utf8(line)) {
    return std::unexpected(fail("read stdin failed: stream did not contain valid UTF-8"));
  }
  return line;
}

std::expected<Assignments, orvane_core::Error> parse_line(std::string_view line) {
  const auto trimmed = orvane_core::text::trim(line);
  if (trimmed.empty()) {
    return std::unexpected(fail(
        "stdin closed without sending a secrets line. Spawner must pipe one JSON line then close "
        "stdin."));
  }
  auto value = orvane_core::json::parse(trimmed);
  if (!value) {
    return std::unexpected(
        fail(fmt::format("stdin line is not valid JSON: {}", value.error().message())));
  }
  Assignments out;
  // Valid JSON of another kind, such as 42, is no error: it yields an empty list and nothing is
  // set.
  if (!value->is_object()) return out;
  for (const auto& [key, var] : kKeys) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) continue;
    auto s = it->get<std::string>();
    // setenv takes a C string and would silently cut the value at the first NUL.
    if (s.find('\0') != std::string::npos) {
      return std::unexpected(fail(fmt::format(
          "the value of \"{}\" contains a NUL character, which the environment cannot hold", key)));
    }
    out.emplace_back(std::string(var), std::move(s));
  }
  return out;
}

std::expected<void, orvane_core::Error> read_and_apply(int fd) {
  auto line = read_line(fd);
  if (!line) return std::unexpected(line.error());
  auto assignments = parse_line(*line);
  if (!assignments) return std::unexpected(assignments.error());
  std::vector<std::string> populated;
  for (const auto& [var, value] : *assignments) {
    // The 1 overwrites a variable that is already set. If a later call fails, the variables set
    // before it stay set.
    if (::setenv(var.c_str(), value.c_str(), 1) != 0) {
      return std::unexpected(fail(fmt::format("could not set {}: {}", var, std::strerror(errno))));
    }
    populated.push_back(var);
  }
  orvane_core::log::info("orvane_standalone",
                         "secrets-from-stdin: env vars populated from stdin JSON; spawner closed "
                         "stdin",
                         {orvane_core::log::quoted_list("populated", populated)});
  return {};
}

} // namespace orvane_standalone::secrets
