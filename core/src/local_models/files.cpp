/*
 * Encodes model ids as file names, tests path components and finds a program by walking PATH. The
 * encoder takes one UTF-8 sequence at a time and falls back to single bytes; the PATH walk builds
 * a candidate per absolute folder and returns the first that passes the stat check.
 */
#include "core/src/local_models/files.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "core/src/unicode.hpp"

namespace orvane_core::local_models {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void append_hex(std::string& out, char32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  // Digits come lowest first, so each goes in front. The body runs at least once, so 0 gives "0"
  // and, after padding, "%00".
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  out += '%';
  out += digits;
}

} // namespace

std::string download_status_file_name(std::string_view model_id) {
  std::string out;
  std::size_t i = 0;
  while (i < model_id.size()) {
    const auto b = static_cast<unsigned char>(model_id[i]);
    if (ascii_alnum(b)) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // One character: its code point when the bytes are UTF-8, else the byte.
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                    : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    std::u32string chars;
    // The lead byte only sets the expected length; the decoder must still accept the bytes. A
    // sequence cut short by the end of the id fails the size test first, so a final C3 becomes
    // "%C3" and the scan moves on one byte.
    if (len != 0 && i + len <= model_id.size() && text::decode_utf8(model_id.substr(i, len), chars) &&
        chars.size() == 1) {
      append_hex(out, chars[0]);
      i += len;
    } else {
      append_hex(out, b);
      ++i;
    }
  }
  return out + ".json";
}

bool is_plain_path_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> llama_server_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // Without a colon, substr takes all that is left, so the last entry is tried before the loop
    // ends.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += "llama-server";
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

} // namespace orvane_core::local_models
