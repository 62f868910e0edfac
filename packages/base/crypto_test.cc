#include "packages/base/crypto.h"

#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::crypto {
namespace {

TEST(CryptoTest, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(CryptoTest, HexAndRandom) {
  EXPECT_EQ(*HexDecode("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  auto a = RandomHex(16);
  auto b = RandomHex(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(CryptoTest, TokenEqual) {
  EXPECT_TRUE(TokenEqual("secret-token", "secret-token"));
  EXPECT_FALSE(TokenEqual("secret-token", "secret-tokem"));
  EXPECT_FALSE(TokenEqual("secret", "secret-token"));
  EXPECT_FALSE(TokenEqual("", "x"));
}

}  // namespace
}  // namespace pluvo::crypto
