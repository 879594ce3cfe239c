/*
 * Pins how a password is rated and how the ratings map to names and to a pass or fail. A table of
 * passwords goes through the free rating function and through the vault's own entry point, which
 * must agree. The second test fixes the spelling of the names in both directions and the lowest
 * rating that passes.
 */
#include "companion/vault/src/password_strength.hpp"
#include "companion/vault/src/vault.hpp"

#include <gtest/gtest.h>

namespace orvane_vault {
namespace {

struct Case {
  const char* password;
  PasswordStrength expected;
  const char* why;
};

TEST(PasswordStrengthTest, Ratings) {
  using enum PasswordStrength;
  // Length is counted first: under 8 is too_short, 8 to 11 stays weak even with four classes. From
  // 12, three classes give acceptable; the 22-character row with only two is still weak. The
  // four-class password turns strong at 16.
  const Case cases[] = {
      {"", too_short, "empty"},
      {"Ab3!xyz", too_short, "7 characters"},
      {"Ab3!xyzw", weak, "8 characters, four classes"},
      {"Ab3!efghij", weak, "10 characters, four classes"},
      {"Ab3!efghijk", weak, "11 characters, four classes"},
      {"Ab3!efghijkl", acceptable, "12 characters, four classes"},
      {"Ab3defghijkl", acceptable, "12 characters, three classes"},
      {"Ab3!efghijklmno", acceptable, "15 characters"},
      {"Ab3!efghijklmnop", strong, "16 characters"},
      {"abcdefghijklm n", weak, "lower case and a blank only"},
      {"abcd efgh ijkl mnop qr", weak, "20+ characters, two classes"},
      {"ABCDEFGHIJKL12", weak, "upper and digits only"},
      {"ABCDEFGHIJKL12+", acceptable, "a math symbol counts"},
      {"abcdefghijkl1\u20ac", acceptable, "a currency symbol counts"},
      {"abcdefghijkl\u0663!", acceptable, "an Arabic-Indic digit is numeric"},
      {"abcdefghijkl\u00bd!", acceptable, "a vulgar fraction has a numeric value"},
      {"\u00e9t\u00e9\u00c9T\u00c9abcdef!", acceptable, "non-ASCII upper and lower case"},
      {"abcdefghijkl\u00a0A", acceptable, "no-break space is white space"},
      {"abcdefghijkl!\u01c5", acceptable, "a title-case letter counts as upper case"},
      // "e" plus a combining acute accent is one character.
      {"Passw0rd!xe\u0301", weak, "11 characters in 12 code points"},
      {"Passw0rd!xye\u0301", acceptable, "12 characters"},
      {"\U0001F600\U0001F600\U0001F600aB1", too_short, "emoji count as one each"},
  };
  for (const auto& c : cases) {
    // A failing row prints its label and the rating it really got, as the loop gives no other
    // hint.
    EXPECT_EQ(rate_password(c.password), c.expected) << c.why << ": " << to_string(rate_password(c.password));
    EXPECT_EQ(Vault::password_strength(c.password), c.expected);
  }
}

TEST(PasswordStrengthTest, NamesAndOkFlag) {
  EXPECT_EQ(to_string(PasswordStrength::too_short), "tooShort");
  EXPECT_EQ(to_string(PasswordStrength::strong), "strong");
  EXPECT_EQ(password_strength_from_string("acceptable"), PasswordStrength::acceptable);
  EXPECT_EQ(password_strength_from_string("weak"), PasswordStrength::weak);
  // Parsing is exact: neither a different case nor the enumerator's spelling matches, and an
  // unknown name gives nullopt instead of a default.
  EXPECT_EQ(password_strength_from_string("Weak"), std::nullopt);
  EXPECT_EQ(password_strength_from_string("too_short"), std::nullopt);
  EXPECT_FALSE(is_ok(PasswordStrength::too_short));
  EXPECT_FALSE(is_ok(PasswordStrength::weak));
  EXPECT_TRUE(is_ok(PasswordStrength::acceptable));
  EXPECT_TRUE(is_ok(PasswordStrength::strong));
  EXPECT_EQ(minimum_password_strength, PasswordStrength::acceptable);
}

} // namespace
} // namespace orvane_vault
