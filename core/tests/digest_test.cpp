/*
 * Checks the digest helpers against the known SHA-256 and SHA-384 results for "abc", holds the hex
 * decoder to its input rules, and expects two random draws to differ.
 */
#include <gtest/gtest.h>

#include "core/src/crypto/digest.hpp"

namespace crypto = orvane_core::crypto;

TEST(Digest, KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex_upper(crypto::sha384("abc")),
            "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED"
            "8086072BA1E7CC2358BAECA134C825A7");
}

TEST(Digest, HexDecodeIsStrict) {
  EXPECT_EQ(crypto::hex_decode("00fFaB").value(), (std::vector<std::uint8_t>{0, 255, 171}));
  // An odd digit count gives no value, like a non-hex character.
  EXPECT_FALSE(crypto::hex_decode("abc"));
  EXPECT_FALSE(crypto::hex_decode("zz"));
  EXPECT_FALSE(crypto::hex_decode("0x"));
}

TEST(Digest, RandomBytesDiffer) {
  auto a = crypto::random_bytes(32);
  auto b = crypto::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}
