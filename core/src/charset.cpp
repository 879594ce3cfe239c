/*
 * Finds the encoding of a fetched body and converts it to UTF-8. decode_body looks for a
 * byte-order mark first and otherwise passes the label from charset_of through iconv_name, where
 * an empty result means the bytes are treated as UTF-8 without iconv. Other encodings go to
 * convert, and if iconv cannot open one, the bytes are read as UTF-8 after all. No state is kept
 * between calls.
 */
#include "core/src/charset.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <cerrno>

#include <iconv.h>

#include "core/src/unicode.hpp"

namespace orvane_core::text {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What a label names, as the web's encoding labels read; "" for UTF-8.
std::string iconv_name(const std::string& label) {
  static constexpr std::array<std::string_view, 6> kUtf8 = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                                            "utf-8", "utf8", "x-unicode20utf8"};
  // Latin-1 and ASCII labels share Windows-1252, which differs from Latin-1 in 0x80 to 0x9F: byte
  // 0x93 becomes a curly quote, not a control character.
  static constexpr std::array<std::string_view, 17> kCp1252 = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
      "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"};
  static constexpr std::array<std::string_view, 7> kUtf16le = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                                               "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::array<std::string_view, 2> kUtf16be = {"unicodefffe", "utf-16be"};
  auto in = [&](const auto& list) {
    for (auto l : list) {
      if (l == label) return true;
    }
    return false;
  };
  if (in(kUtf8)) return "";
  if (in(kCp1252)) return "CP1252";
  if (in(kUtf16le)) return "UTF-16LE";
  if (in(kUtf16be)) return "UTF-16BE";
  // Other labels are handed to iconv by name; only plain names, so a label
  // cannot add iconv's "//" conversion flags.
  for (char c : label) {
    // Expects a lower-cased label, as charset_of returns it; a capital letter fails this test and
    // leads to UTF-8.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return "";
  }
  if (label.empty()) return "";
  return ascii_lower(label);
}

// Converts with iconv; an invalid sequence becomes U+FFFD and decoding goes
// on after `unit` bytes. None when iconv does not know the encoding.
std::optional<std::string> convert(std::string_view bytes, const std::string& from, std::size_t unit) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string in(bytes);
  char* inp = in.data();
  std::size_t inleft = in.size();
  std::array<char, 4096> buf{};
  while (inleft > 0) {
    char* outp = buf.data();
    std::size_t outleft = buf.size();
    const std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    // Output is kept before the result is examined, because iconv may have converted part of the
    // input before stopping. A full buffer just means another round: 5000 ASCII bytes give 4096,
    // then 904.
    out.append(buf.data(), buf.size() - outleft);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ: an invalid sequence; EINVAL: an incomplete one at the end.
    append_utf8(out, 0xFFFD);
    // An incomplete tail is skipped whole, so it yields one U+FFFD and ends the loop. Otherwise a
    // step of `unit` bytes keeps UTF-16 input aligned on its two-byte units.
    const std::size_t skip = errno == EINVAL ? inleft : std::min(unit, inleft);
    inp += skip;
    inleft -= skip;
  }
  iconv_close(cd);
  return out;
}

} // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      // The length test keeps a lone quote from serving as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return ascii_lower(trim_ascii(value));
    }
    // `next` counts from the start of `rest`, one past `pos`: in "a;b;c", pos 1 and next 1 give 3,
    // the second semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::string encoding;
  // A mark outranks the declared charset, so content_type is consulted only when none of the three
  // matches.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return utf8_lossy(bytes.substr(3));
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    bytes.remove_prefix(2);
  } else if (content_type) {
    if (auto label = charset_of(*content_type)) encoding = iconv_name(*label);
  }
  if (encoding.empty()) return utf8_lossy(bytes);
  const std::size_t unit = encoding.starts_with("UTF-16") ? 2 : 1;
  if (auto text = convert(bytes, encoding, unit)) return *text;
  return utf8_lossy(bytes);
}

}  // namespace orvane_core::text
