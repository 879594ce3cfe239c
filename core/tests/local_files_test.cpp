// Unicode and charset helpers, the names of the files shared with the
// companion, and the feed address check.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/src/charset.hpp"
#include "core/src/files.hpp"
#include "core/src/http_client/url.hpp"
#include "core/src/local_models/files.hpp"
#include "core/src/unicode.hpp"

namespace text = orvane_core::text;
namespace lm = orvane_core::local_models;

// Each character is written as a percent sign and its code point in upper-case hex, with at least
// two digits, so a dot gives %2E and a NUL gives %00. The percent sign and the slash are encoded
// as well, which keeps an id such as ../x a single file name inside its folder.
TEST(DownloadStatusFileName, EncodesEveryCharacterButAsciiLettersAndDigits) {
  // The row with a NUL passes its length, because the constructor taking a plain C string would
  // stop at the zero byte and test just the letter a.
  const std::pair<std::string, std::string> cases[] = {
      {"qwopus-3.5-4b-coder-mtp-q4_k_m", "qwopus%2D3%2E5%2D4b%2Dcoder%2Dmtp%2Dq4%5Fk%5Fm.json"},
      {"gemma-4-e2b-it-q4_k_s", "gemma%2D4%2De2b%2Dit%2Dq4%5Fk%5Fs.json"},
      {"lfm2.5-8b-a1b-q4_k_m", "lfm2%2E5%2D8b%2Da1b%2Dq4%5Fk%5Fm.json"},
      {"Abc123", "Abc123.json"},
      {"a.b", "a%2Eb.json"},
      {"\xC3\xA9", "%E9.json"},          // é: its code point
      {"\xE4\xB8\xAD", "%4E2D.json"},    // U+4E2D: more than two digits
      {"\xF0\x9F\x98\x80", "%1F600.json"},
      {"../x", "%2E%2E%2Fx.json"},
      {std::string("a\0b", 3), "a%00b.json"},
      {"a%", "a%25.json"},
      {"\xFF", "%FF.json"},              // not UTF-8: the byte
      {"\xC3", "%C3.json"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(lm::download_status_file_name(id), name) << id;
}

// The two dot names are refused because they mean the folder itself and its parent, while three
// dots are an ordinary name. A NUL counts as bad even at the end, since a C path call would stop
// there and open a different name.
TEST(PlainPathComponent, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"gemma-4-e2b-it-q4_k_s", true}, {"lfm2.5-8b-a1b-q4_k_m", true}, {"...", true}, {".hidden", true},
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/", false}, {std::string("a\0", 2), false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(lm::is_plain_path_component(id), ok) << id;
}

// How many U+FFFD (EF BF BD) come out depends on how far the bytes could still have begun a valid
// character. E4 B8 is a proper start of a three-byte one, so it collapses into one mark. ED may
// not be followed by A0, so each of the three surrogate bytes stands alone, and F4 90 would lie
// beyond U+10FFFF, so its four bytes do too.
TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: written together, FF and b would be read as one number too large for a char.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                          // a truncated sequence is one replacement
      {"\xE4\xB8" "a", "\xEF\xBF\xBD" "a"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::utf8_lossy(in), out);
}

// The result is a string because one character can grow: U+00DF becomes two letters and U+0390
// three code points. A character without an upper-case form, such as a digit or U+4E2D, comes back
// unchanged.
TEST(UpperCase, FullMappings) {
  const std::pair<char32_t, std::u32string> cases[] = {
      {U'a', U"A"},       {U'A', U"A"},       {U'1', U"1"},     {U'\u00E9', U"\u00C9"}, {U'\u00DF', U"SS"},
      {U'\uFB00', U"FF"}, {U'\u0149', U"\u02BCN"}, {U'\u01C6', U"\u01C4"}, {U'\u01C5', U"\u01C4"},
      {U'\u0101', U"\u0100"}, {U'\u0100', U"\u0100"}, {U'\u03C2', U"\u03A3"}, {U'\u4E2D', U"\u4E2D"},
      {U'\U00010428', U"\U00010400"}, {U'\u0390', U"\u0399\u0308\u0301"},
  };
  // The cast makes a failure print the code point as a number, since C++20 deletes the operator
  // that writes a char32_t to a narrow stream.
  for (const auto& [c, up] : cases) EXPECT_EQ(text::to_upper_full(c), up) << static_cast<std::uint32_t>(c);
}

// A byte order mark wins over the declared charset and is dropped from the text: EF BB BF under an
// iso-8859-1 label is still read as UTF-8. Without a mark the label decides, and a missing or
// unknown label falls back to UTF-8 with U+FFFD for bad bytes.
TEST(DecodeBody, CharsetAndByteOrderMark) {
  struct Case {
    std::string bytes;
    // No value stands for a body without a content type, which is a separate case from a content
    // type that names no charset.
    std::optional<std::string> content_type;
    std::string text;
  };
  // The UTF-16 rows give explicit lengths because half their bytes are zeros. In the utf-16le row
  // the lone E9 after x is half a code unit and becomes one U+FFFD.
  const Case cases[] = {
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"caf\xE9", "text/xml; charset=iso-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/xml; Charset=\"Latin1\"", "caf\xC3\xA9"},
      {"\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},  // the web reads latin1 as windows-1252
      {"caf\xE9", "text/xml; charset=no-such-charset", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/xml; charset=utf-8//IGNORE", "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/xml", "caf\xEF\xBF\xBD"},
      {"\xEF\xBB\xBFx\xC3\xA9", "text/xml; charset=iso-8859-1", "x\xC3\xA9"},
      {std::string("\xFF\xFEx\0\xE9\0", 6), "text/xml; charset=utf-8", "x\xC3\xA9"},
      {std::string("\xFE\xFF\0x\0\xE9", 6), std::nullopt, "x\xC3\xA9"},
      {std::string("\xFF\xFEx\0\x00\xD8y\0", 8), std::nullopt, "x\xEF\xBF\xBDy"},  // a lone surrogate
      {std::string("x\0", 2) + "\xE9", "text/xml; charset=utf-16le", std::string("x") + "\xEF\xBF\xBD"},
      {"\xA4", "text/plain; charset=iso-8859-15", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_body(c.bytes, c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt),
              c.text)
        << c.content_type.value_or("(none)");
  }
  EXPECT_EQ(text::charset_of("application/xml; charset=UTF-8"), "utf-8");
  EXPECT_EQ(text::charset_of("application/xml"), std::nullopt);
  // The parameter q is passed over, the spaces around the equals sign are ignored and the quotes
  // are removed, leaving x.
  EXPECT_EQ(text::charset_of("a/b; q=1 ; charset = \"x\" "), "x");
}

// The host has to be judged as a whole, not by its first characters: 127.0.0.1.nip.invalid starts
// like a loopback address but is a DNS name. Loopback does not excuse another scheme, as the ftp
// row shows.
TEST(FeedAddress, HttpsOrLoopbackHttp) {
  const std::pair<std::string, bool> cases[] = {
      {"https://feeds.orvane.invalid/catalog.xml", true},
      {"HTTPS://feeds.orvane.invalid/catalog.xml", true},
      {"http://127.0.0.1:8080/catalog.xml", true},
      {"http://127.1.2.3/catalog.xml", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://feeds.orvane.invalid/catalog.xml", false},
      {"http://127.0.0.1.nip.invalid/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://h.invalid/a b", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(orvane_core::http_client::is_https_or_loopback_http(url), ok) << url;
}

TEST(ReplaceFile, AtomicWithTheOldMode) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/orvane-files-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string target = dir + "/config.json";

  // A new file; a fresh temporary name leaves nothing behind.
  ASSERT_TRUE(orvane_core::files::replace_file(target, "one"));
  EXPECT_EQ(orvane_core::files::read_file(target), "one");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Replacing keeps the old file's mode; a fixed temporary name is renamed away.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(orvane_core::files::replace_file(target, "two", target + ".tmp"));
  EXPECT_EQ(orvane_core::files::read_file(target), "two");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::access((target + ".tmp").c_str(), F_OK), 0);

  // A rename that fails (the target is a non-empty folder) leaves it as it was
  // and removes the temporary file.
  const std::string folder = dir + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(orvane_core::files::replace_file(folder + "/inner", "x"));
  auto failed = orvane_core::files::replace_file(folder, "three", dir + "/folder.tmp");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("rename"), std::string::npos) << failed.error();
  EXPECT_NE(::access((dir + "/folder.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(orvane_core::files::read_file(folder + "/inner"), "x");
  EXPECT_EQ(orvane_core::files::read_file(dir + "/missing"), std::nullopt);
  // A folder is not a file with no bytes.
  EXPECT_EQ(orvane_core::files::read_file(folder), std::nullopt);

  // A missing folder fails at the temporary file, which names the step's path.
  auto no_folder = orvane_core::files::replace_file(dir + "/missing/config.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().find("No such file or directory"), std::string::npos) << no_folder.error();

  // Nothing but the files written is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // The iterator gives entries in no fixed order, so they are sorted before the comparison. It
  // does not descend, which is why folder/inner is not in the list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "folder"}));

  std::filesystem::remove_all(dir);
}
