/*
 * Checks the masked text on both sides of the 16 code point limit, and that the beginning of a
 * long secret does not appear in it.
 */
#include "services/server/internal/platform/secretbox/mask.h"

#include <gtest/gtest.h>

namespace pluvo::platform::secretbox {
namespace {

TEST(MaskSecretTest, RevealsAtMostTheLastFourOfLongSecrets) {
  struct Case {
    std::string secret;
    std::string want;
  };
  // The last row is far longer than 16 bytes, so a count of bytes would wrongly reveal its tail.
  const Case cases[] = {
      {"", ""},
      {"a", "••••"},
      {"sk-12345678", "••••"},               // 11: nothing revealed
      {"0123456789abcde", "••••"},           // 15
      {"0123456789abcdef", "••••••••cdef"},  // 16
      {"sk-proj-0123456789abcdefWXYZ", "••••••••WXYZ"},
      {"密钥密钥密钥密钥密钥密钥密钥密钥", "••••••••密钥密钥"},  // 16 code points
      {"密钥密钥密钥密钥密钥密钥密钥密", "••••"},                // 15 code points, 45 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecret(c.secret), c.want) << c.secret;
  }
}

TEST(MaskSecretTest, NeverShowsTheHead) {
  // At 48 characters the secret takes the branch that reveals a tail.
  std::string secret = "HEAD" + std::string(40, 'x') + "TAIL";
  std::string masked = MaskSecret(secret);
  EXPECT_EQ(masked.find("HEAD"), std::string::npos);
  EXPECT_NE(masked.find("TAIL"), std::string::npos);
}

}  // namespace
}  // namespace pluvo::platform::secretbox
