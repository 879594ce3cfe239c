/*
 * Checks the turning of 32 bytes of entropy into 24 English words and back, the word list behind
 * it, and the splitting of pasted text into words. The helpers above the tests move phrases
 * between one string and a vector of words, and bring keys and decode failures into plain values
 * that gtest can compare. The tests share no fixture, so each can run alone. The last one chains
 * tokenize and decode, the path a pasted phrase takes to become a key.
 */
#include "companion/vault/src/bip39.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/src/crypto/digest.hpp"

namespace orvane_vault {
namespace {

// Splits on whitespace alone and keeps case and punctuation, so the tests that use it check decode
// without going through BIP39::tokenize.
std::vector<std::string> split(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::uint8_t> key_bytes(const SecretKey& k) { return {k.bytes().begin(), k.bytes().end()}; }

// An accepted phrase returns "(decoded)", which matches none of the expected texts, so an unwanted
// success shows up as a plain mismatch. Exceptions other than BIP39Error are not caught here.
std::string decode_error(const std::vector<std::string>& words) {
  try {
    BIP39::decode(words);
  } catch (const BIP39Error& e) {
    return e.message();
  }
  return "(decoded)";
}

// The digest covers each word followed by a newline, the last one included, so it pins spelling,
// order and count together. A word's position is the number it encodes, so one moved word would
// make existing phrases decode to other keys.
TEST(BIP39Test, CompiledWordListIsTheStandardOne) {
  const auto words = BIP39Wordlist::english();
  ASSERT_EQ(words.size(), 2048u);
  std::string joined;
  for (auto w : words) (joined += w) += "\n";
  EXPECT_EQ(orvane_core::crypto::sha256_hex(joined),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_EQ(BIP39Wordlist::english_index().size(), 2048u);
  // Indexes start at zero: the last of 2048 words is 2047, the largest value that fits in the 11
  // bits a word carries.
  EXPECT_EQ(BIP39Wordlist::english_index().at("zoo"), 2047);
  EXPECT_EQ(BIP39Wordlist::english_index().at("abandon"), 0);
}

// 24 words carry 264 bits, the 256 of entropy and 8 of checksum. The first 23 words hold 253
// entropy bits, so the last one mixes the remaining 3 with the checksum. That is why uniform
// entropy still ends in a different word, as "vote" after 23 times "zoo".
TEST(BIP39Test, PublishedVectorsFor32ByteEntropy) {
  struct Vector {
    std::string entropy_hex;
    std::string phrase;
  };
  const Vector vectors[] = {
      {std::string(64, '0'),
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
       "winner thank year wave sausage worth title"},
      {"8080808080808080808080808080808080808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
       "letter advice cage absurd amount doctor acoustic bless"},
      {std::string(64, 'f'),
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
      {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
       "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
       "maple dilemma loan word shrug inflict delay length"},
      {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
       "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol "
       "group space point ten exist slush involve unfold"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.entropy_hex);
    const auto entropy = *orvane_core::crypto::hex_decode(v.entropy_hex);
    // The span has a fixed length, so each entropy_hex in the table must have 64 digits to supply
    // its 32 bytes.
    const auto words = BIP39::encode(std::span<const std::uint8_t, 32>(entropy.data(), 32));
    EXPECT_EQ(join(words), v.phrase);
    EXPECT_EQ(key_bytes(BIP39::decode(split(v.phrase))), entropy);
  }
}

TEST(BIP39Test, DecodeTrimsAndLowerCasesEachWord) {
  auto words = split(std::string(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art"));
  words[0] = " Abandon";
  words[1] = "ABANDON";
  words[2] = "abandon\n";
  words[23] = "\tArt\r\n";
  EXPECT_EQ(key_bytes(BIP39::decode(words)), std::vector<std::uint8_t>(32, 0));
}

TEST(BIP39Test, DecodeChecksInOrder) {
  const auto good = split(
      "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
      "maple dilemma loan word shrug inflict delay length");

  // Length first, before any word is looked up.
  std::vector<std::string> twenty_three(good.begin(), good.end() - 1);
  twenty_three[0] = "nonsense";
  EXPECT_EQ(decode_error(twenty_three), "BIP39 expected 24 words, got 23");
  auto twenty_five = good;
  twenty_five.push_back("zoo");
  EXPECT_EQ(decode_error(twenty_five), "BIP39 expected 24 words, got 25");
  EXPECT_EQ(decode_error({}), "BIP39 expected 24 words, got 0");

  // No abbreviation; the first unknown word is quoted as given.
  auto unknown = good;
  // Both replaced words are unknown. The message must name the one at index 3, with its spaces and
  // capital kept, although the lookup itself trims and lower-cases.
  unknown[3] = " Aban ";
  unknown[7] = "qwerty";
  EXPECT_EQ(decode_error(unknown), "BIP39: word ' Aban ' is not in the English wordlist");

  // Two neighbouring words swapped: the checksum catches it.
  auto swapped = good;
  // Both words are in the list, so only the checksum can object. With 8 checksum bits about one
  // wrong phrase in 256 still passes, so a new sample phrase here has to be one that really fails.
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(decode_error(swapped), "BIP39: mnemonic checksum failed \u2014 likely a typo");
  auto last_changed = good;
  last_changed[23] = "zoo";
  EXPECT_EQ(decode_error(last_changed), "BIP39: mnemonic checksum failed \u2014 likely a typo");
}

TEST(BIP39Test, Tokenize) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Commas, semicolons and whitespace separate words, the no-break and em spaces included, and
  // runs of them yield no empty words. A full stop does not separate: "1." stays a word of its
  // own, which decode would count towards the 24.
  const Case cases[] = {
      {"abandon, ability;zoo", {"abandon", "ability", "zoo"}},
      {"1.  abandon", {"1.", "abandon"}},
      {"  ABANDON\tAbility\r\nzoo\n\n", {"abandon", "ability", "zoo"}},
      {";;, ,\t", {}},
      {"", {}},
      {"abandon\u00a0zoo\u2003art", {"abandon", "zoo", "art"}},
      {"abandon.zoo", {"abandon.zoo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(BIP39::tokenize(c.text), c.words) << c.text;
}

TEST(BIP39Test, TokenizedPasteDecodes) {
  const std::string pasted =
      "Hamster, diagram; private dutch\ncause delay private meat\tslide toddler razor book\n"
      "HAPPY fancy gospel tennis maple dilemma loan word shrug inflict delay length\n";
  // The same entropy as the fifth published vector, so the mixed separators and capitals must
  // leave no trace in the key.
  const auto entropy = *orvane_core::crypto::hex_decode("68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c");
  EXPECT_EQ(key_bytes(BIP39::decode(BIP39::tokenize(pasted))), entropy);
}

} // namespace
} // namespace orvane_vault
