/*
 * Rates a password by decoding its UTF-8 into an ICU string, counting grapheme clusters and then
 * scanning code points for four character classes. The length test comes first and can end the
 * rating early; both ways out wipe the UTF-16 copy. The lookup by name compares against the
 * forward conversion, so the names are spelled in one place.
 */
#include "companion/vault/src/password_strength.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace orvane_vault {

namespace {

bool is_punctuation_symbol_or_space(UChar32 c) {
  if (u_isUWhiteSpace(c)) return true;
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Extended grapheme clusters; falls back to code points should ICU be unable
// to build its break iterator (it carries its own rules, so it never is).
std::size_t grapheme_count(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return static_cast<std::size_t>(text.countChar32());
  it->setText(text);
  std::size_t count = 0;
  // Each next() moves to the end of one cluster, so the boundaries passed equal the clusters; an
  // empty text gives DONE at once and counts 0.
  for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) ++count;
  return count;
}

// The password's UTF-16 copy is not left behind in freed memory.
void wipe(icu::UnicodeString& text) {
  const int32_t capacity = text.getCapacity();
  if (UChar* buf = text.getBuffer(capacity)) {
    std::fill(buf, buf + capacity, UChar{0});
    // Must follow a successful getBuffer(), which leaves the string unusable until then; length 0
    // also empties it.
    text.releaseBuffer(0);
  }
}

} // namespace

std::string_view to_string(PasswordStrength strength) {
  switch (strength) {
    case PasswordStrength::too_short: return "tooShort";
    case PasswordStrength::weak: return "weak";
    case PasswordStrength::acceptable: return "acceptable";
    case PasswordStrength::strong: return "strong";
  }
  return "tooShort";
}

std::optional<PasswordStrength> password_strength_from_string(std::string_view name) {
  for (auto s : {PasswordStrength::too_short, PasswordStrength::weak, PasswordStrength::acceptable,
                 PasswordStrength::strong})
    if (to_string(s) == name) return s;
  return std::nullopt;
}

PasswordStrength rate_password(std::string_view password) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(password.data(), static_cast<int32_t>(password.size())));
  const std::size_t length = grapheme_count(text);
  if (length < 8) {
    wipe(text);
    return PasswordStrength::too_short;
  }

  bool lower = false, upper = false, numeric = false, other = false;
  // Steps by code points, since a character above U+FFFF takes two UTF-16 units.
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    lower = lower || u_islower(c);
    upper = upper || u_isupper(c) || u_istitle(c);  // Lu and Lt
    // Accepts more than decimal digits: a fraction sign such as ½ has a numeric value too.
    numeric = numeric || u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
    other = other || is_punctuation_symbol_or_space(c);
  }
  wipe(text);
  const int classes = int{lower} + int{upper} + int{numeric} + int{other};
  // "Blue-kettle7" has 12 clusters and all four classes: acceptable. Twenty lower-case letters are
  // one class: weak, however long.
  if (length < 12 || classes < 3) return PasswordStrength::weak;
  return length > 15 ? PasswordStrength::strong : PasswordStrength::acceptable;
}

} // namespace orvane_vault
