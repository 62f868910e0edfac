/*
 * Exercises sealing and opening with fixed keys made of one repeated byte, so that a test can
 * build equal or different keys at will. Besides the round trip, the tests check that changed
 * inputs are refused with the one expected error, that key lengths are enforced, and that neither
 * error messages nor check values show the key.
 */
#include "services/server/internal/platform/secretbox/secret_box.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::platform::secretbox {
namespace {

// Equal fill characters give separate boxes with the same key.
std::shared_ptr<const SecretBox> BoxOf(char fill) {
  auto box = SecretBox::FromKey(std::string(kKeySize, fill));
  PLUVO_EXPECT_OK(box);
  return *box;
}

TEST(SecretBoxTest, SealOpenRoundTripHidesPlaintext) {
  auto box = BoxOf('k');
  // The empty text gives the smallest sealed form, with nonce and tag but no ciphertext.
  for (const std::string& plain : {std::string(), std::string("sk-live-0123456789abcdef"),
                                   std::string("密钥 with\nnewline"), std::string(5000, 'x')}) {
    auto sealed = box->Seal(plain, "api_keys:openai");
    PLUVO_ASSERT_OK(sealed);
    EXPECT_TRUE(SecretBox::IsSealed(*sealed));
    if (!plain.empty()) {
      EXPECT_FALSE(strings::Contains(*sealed, plain));
    }
    auto opened = box->Open(*sealed, "api_keys:openai");
    PLUVO_ASSERT_OK(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SecretBoxTest, EachSealUsesAFreshNonce) {
  auto box = BoxOf('k');
  auto a = box->Seal("same secret", "ctx");
  auto b = box->Seal("same secret", "ctx");
  ASSERT_TRUE(a.ok() && b.ok());
  // Key, text and context are the same, so only the random nonce can make the results differ.
  EXPECT_NE(*a, *b);
}

TEST(SecretBoxTest, OpenRefusesWrongKeyContextOrTamperedText) {
  auto box = BoxOf('k');
  auto sealed = box->Seal("sk-live-0123456789abcdef", "api_keys:openai");
  PLUVO_ASSERT_OK(sealed);

  std::string flipped = *sealed;
  // The last digit belongs to the tag. It is replaced by another valid digit, so the text still
  // decodes and the tag check has to refuse it.
  char& last = flipped.back();
  last = last == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::shared_ptr<const SecretBox> box;
    std::string text;
    std::string context;
  };
  // The last three rows are refused before the cipher runs. The truncated row loses two digits, a
  // whole byte, so it still decodes and is long enough, and fails at the tag check.
  const Case cases[] = {
      {"other key", BoxOf('o'), *sealed, "api_keys:openai"},
      {"other context", box, *sealed, "api_keys:other"},
      {"changed byte", box, flipped, "api_keys:openai"},
      {"truncated", box, sealed->substr(0, sealed->size() - 2), "api_keys:openai"},
      {"prefix only", box, std::string(kSealedPrefix), "api_keys:openai"},
      {"not hex", box, std::string(kSealedPrefix) + std::string(64, 'z'), "api_keys:openai"},
      {"plain text", box, "sk-live-0123456789abcdef", "api_keys:openai"},
  };
  for (const Case& c : cases) {
    auto opened = c.box->Open(c.text, c.context);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_TRUE(Is(opened.error(), kErrSealedValueInvalid)) << c.name;
  }
}

TEST(SecretBoxTest, KeysMustBe32Bytes) {
  PLUVO_EXPECT_OK(SecretBox::FromKey(std::string(32, 'a')));
  EXPECT_TRUE(Is(SecretBox::FromKey(std::string(31, 'a')).error(), kErrInvalidKey));
  // Upper-case digits are accepted, and the space and line end are trimmed.
  PLUVO_EXPECT_OK(SecretBox::FromHexKey(" " + std::string(64, 'A') + "\n"));
  // 62 and 66 digits decode to 31 and 33 bytes, one off on either side; 64 times 'g' has the right
  // length but no valid digit.
  for (const std::string& bad :
       {std::string(62, 'a'), std::string(66, 'a'), std::string(64, 'g'), std::string()}) {
    auto box = SecretBox::FromHexKey(bad);
    ASSERT_FALSE(box.ok()) << bad;
    EXPECT_TRUE(Is(box.error(), kErrInvalidKey));
    // An empty input would be found in any message, so a control character is searched for in its
    // place.
    EXPECT_FALSE(strings::Contains(box.error().Message(), bad.empty() ? "\x01" : bad));
  }
}

TEST(SecretBoxTest, HexKeyAndRawKeyAgree) {
  // Each pair of digits "11" is the byte 0x11, so 64 digits make the same 32 bytes.
  auto raw = SecretBox::FromKey(std::string(32, '\x11'));
  auto hex = SecretBox::FromHexKey(std::string(64, '1'));
  ASSERT_TRUE(raw.ok() && hex.ok());
  auto sealed = (*raw)->Seal("value", "c");
  PLUVO_ASSERT_OK(sealed);
  auto opened = (*hex)->Open(*sealed, "c");
  PLUVO_ASSERT_OK(opened);
  EXPECT_EQ(*opened, "value");
}

// Instances compare check values to learn whether they share one key: equal keys agree,
// another key does not, and the value shows nothing of the key.
TEST(SecretBoxTest, KeyCheckValueTellsKeysApartWithoutShowingThem) {
  auto hex = SecretBox::FromHexKey(std::string(64, '1'));
  PLUVO_ASSERT_OK(hex);
  const std::string check = BoxOf('\x11')->KeyCheckValue();
  EXPECT_EQ((*hex)->KeyCheckValue(), check);
  EXPECT_NE(BoxOf('\x12')->KeyCheckValue(), check);
  EXPECT_EQ(check.rfind("hmac-sha256:", 0), 0u) << check;
  // The label takes 12 characters and the 32 byte HMAC takes 64 digits.
  EXPECT_EQ(check.size(), 12u + 64u);
  EXPECT_EQ(check.find(std::string(64, '1')), std::string::npos);
  EXPECT_EQ(check.find(std::string(kKeySize, '\x11')), std::string::npos);
}

}  // namespace
}  // namespace pluvo::platform::secretbox
