/*
 * Collects the ends of the log files in one folder and serves them as classified, labelled lines.
 * The paths are listed first, then each file's tail is read, checked as UTF-8 and split from its
 * end backwards, and the joined list is reversed and cut to the overall limit. Files are kept one
 * after another and are not merged by time. A file that cannot be used is skipped without failing
 * the answer, and all file work runs on the blocking pool.
 */
#include "standalone/src/console/system/system_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/src/blocking.hpp"
#include "core/src/paths.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/common.hpp"

namespace orvane_standalone::console::system_log {

namespace {

constexpr std::size_t kLinesPerFile = 120;
// Less than two full files (240 lines), so the cut in `read` can already apply with two.
constexpr std::size_t kLinesTotal = 220;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return hay.find(n) != std::string_view::npos; });
}

std::string source_label(const std::string& name) {
  if (!orvane_core::text::is_valid_utf8(name)) return "system";
  if (name == "orvane.log") return "Orvane";
  if (name.starts_with("inference-") && name.ends_with(".log") && name.size() >= 14) {
    // The prefix takes 10 bytes and the suffix 4: "inference-abcd.log" has 18, so substr(10, 4)
    // gives "abcd".
    return "Inference Server:" + name.substr(10, name.size() - 14);
  }
  return name;
}

// The end of the file, at most kReadWindow bytes; a window that begins inside
// the file starts after its first line feed. None when it cannot be read.
// A symbolic link is never followed: the companion writes plain files here,
// and a link could show any file this user can read to the console.
std::optional<std::string> read_tail(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the fstat below then turns
  // away what is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of 1,500,000 bytes is read from offset 451,424, which leaves exactly the 1,048,576
  // bytes of the window.
  const auto start = size > kReadWindow ? size - kReadWindow : 0;
  std::string data(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  // pread may return less than asked for, so it is repeated from the bytes already held; an
  // interrupted call is simply tried again.
  while (got < data.size()) {
    const auto n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file shrank after fstat. The resize below removes the zero bytes that were never filled.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  // Cutting at a line feed also removes a UTF-8 character split by the window's start, which would
  // make the caller reject the whole file. Without any line feed nothing is left.
  if (start > 0) {
    const auto nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  return data;
}

// The last `n` lines of `text`, newest first: lines end at LF, a CR before
// the LF is dropped, and a final LF does not start another line. Only the
// end of the text is scanned.
std::vector<std::string_view> last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  std::size_t end = text.size();
  bool terminated = false;
  if (text.back() == '\n') {
    end -= 1;
    terminated = true;
  }
  while (lines.size() < n) {
    // With `end` at 0, end - 1 would wrap and search the whole text again. For "a\nb\n", `end`
    // starts at 3, the line feed at 1 gives "b", then `end` is 1, none is found and "a" ends the
    // loop.
    const auto nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    auto line = text.substr(start, end - start);
    // A CR at the end of an unfinished last line stays, since no LF has followed it yet.
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
    terminated = true;
  }
  return lines;
}

} // namespace

SystemLogLine parse_line(std::string_view line, std::string_view source) {
  const auto lower = lower_ascii(line);
  std::string level = "info";
  // Errors are tested first, so "upstream timeout error" is an error although "timeout" alone
  // would make it a warning.
  if (contains_any(lower, {" error", "error=", "[error"})) {
    level = "error";
  } else if (contains_any(lower, {" warn", "warning", "[warn", " failed", "timeout"})) {
    level = "warn";
  }
  return {std::move(level), std::string(orvane_core::text::trim(line)), std::string(line), std::string(source)};
}

std::vector<std::string> log_paths(const std::string& folder) {
  std::vector<std::string> paths;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir(folder);
  const auto main_log = dir / "orvane.log";
  if (fs::is_regular_file(main_log, ec)) paths.push_back(main_log.string());

  std::vector<std::string> inference;
  // A folder that cannot be opened sets `ec` and adds no inference logs. Entries are not checked
  // for their type here; `read_tail` does that when it opens them.
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto name = it->path().filename().string();
      if (!orvane_core::text::is_valid_utf8(name)) continue;
      if (name.starts_with("inference-") && name.ends_with(".log") && name.size() >= 14) {
        inference.push_back(it->path().string());
      }
    }
  }
  // Directory order is unspecified, so sorting keeps the answer stable between calls.
  std::sort(inference.begin(), inference.end());
  paths.insert(paths.end(), inference.begin(), inference.end());
  return paths;
}

SystemLogResponse read(const std::string& folder) {
  SystemLogResponse out;
  const auto paths = log_paths(folder);
  std::vector<SystemLogLine> newest_first;
  for (const auto& path : paths) {
    const auto text = read_tail(path);
    if (!text || !orvane_core::text::is_valid_utf8(*text)) continue;
    const auto label = source_label(std::filesystem::path(path).filename().string());
    for (const auto line : last_lines(*text, kLinesPerFile)) newest_first.push_back(parse_line(line, label));
  }
  // After the reversal each file runs oldest to newest, with the files in reverse path order and
  // the main log last. The cut then takes from the front: with 120 lines each from the main log
  // and one inference log, the 20 oldest inference lines go.
  std::reverse(newest_first.begin(), newest_first.end());
  if (newest_first.size() > kLinesTotal) {
    newest_first.erase(newest_first.begin(), newest_first.end() - static_cast<std::ptrdiff_t>(kLinesTotal));
  }
  out.lines = std::move(newest_first);
  if (paths.empty()) {
    out.path = folder;
  } else {
    // Lists every path found, including those whose content was skipped above.
    for (std::size_t i = 0; i < paths.size(); ++i) out.path += (i ? ", " : "") + paths[i];
  }
  return out;
}

std::string to_json(const SystemLogResponse& response) {
  common::OrderedJson lines = common::OrderedJson::array();
  for (const auto& l : response.lines) {
    common::OrderedJson line;
    line["level"] = l.level;
    line["message"] = l.message;
    line["raw"] = l.raw;
    line["source"] = l.source;
    lines.push_back(std::move(line));
  }
  common::OrderedJson body;
  body["path"] = response.path;
  body["lines"] = std::move(lines);
  // The file text was checked as UTF-8, but the folder's path was not, so invalid bytes are
  // replaced instead of throwing.
  return body.dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace);
}

boost::asio::awaitable<http::Response> tail() {
  auto op = orvane_core::run_blocking([] { return to_json(read(orvane_core::paths::log_dir())); });
  auto body = co_await std::move(op);
  co_return http::Response::json(200, std::move(body));
}

} // namespace orvane_standalone::console::system_log
