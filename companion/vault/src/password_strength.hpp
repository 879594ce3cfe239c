#pragma once
// Rating of a master password: length in user-perceived characters and the
// number of character classes it mixes.
#include <optional>
#include <string_view>

namespace orvane_vault {

enum class PasswordStrength { too_short, weak, acceptable, strong };

// The lowest rating a new master password may have.
inline constexpr PasswordStrength minimum_password_strength = PasswordStrength::acceptable;

// "tooShort", "weak", "acceptable" or "strong".
std::string_view to_string(PasswordStrength strength);

// The rating of that name, or none.
std::optional<PasswordStrength> password_strength_from_string(std::string_view name);

// True for acceptable and strong.
constexpr bool is_ok(PasswordStrength strength) {
  return strength == PasswordStrength::acceptable || strength == PasswordStrength::strong;
}

// Under 8 characters: too short. Under 12, or fewer than three of the classes
// lower case, upper case, numeric, punctuation/symbol/white space: weak.
// 16 or more: strong; else acceptable. Characters are extended grapheme
// clusters of the UTF-8 text.
PasswordStrength rate_password(std::string_view password);

} // namespace orvane_vault
