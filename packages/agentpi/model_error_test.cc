/*
 * Tests ModelErrorDetail through its results alone: a table of short messages covers masking and
 * flattening, and a second test covers the length limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/agentpi/engine.h"
#include "packages/base/utf8.h"

namespace pluvo::agentpi {
namespace {

TEST(ModelErrorDetailTest, MasksCredentialsAndBoundsTheText) {
  // Matches neither the sk- form nor a scheme, so only the list of secrets can mask it.
  const std::string key = "run-key-7f3a9c2e";
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  // The literal is split after \x85 because the "e" of "end" would otherwise be read as a further
  // hex digit.
  const std::vector<Case> cases = {
      {"a status and the upstream message", "500 upstream exploded", "500 upstream exploded"},
      {"the run's key, wherever it stands", "401 key " + key + " refused (" + key + ")",
       "401 key *** refused (***)"},
      {"API keys and bearer or basic credentials",
       "401 Incorrect API key provided: sk-proj-AbC123_xyz. Header Authorization: bearer "
       "eyJhbGciOi.J9x-y; basic dXNlcjpwYXNz",
       "401 Incorrect API key provided: sk-***. Header Authorization: bearer ***; basic ***"},
      {"words that only look like credentials", "task-level sk-1 and Bearer: none",
       "task-level sk-1 and Bearer: none"},
      {"control characters and line breaks",
       "400 bad\r\n\trequest\x01\x7f here \xc2\x85"
       "end",
       "400 bad request here end"},
      {"an invalid byte", "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelErrorDetail(c.message, {key, "short"}), c.want);
  }
}

TEST(ModelErrorDetailTest, ALongReportIsCutOnAWholeCharacterWithinThreeHundredBytes) {
  std::string message;
  // 600 bytes in all. The cut leaves 297, which is 99 whole characters, and the ellipsis brings it
  // to 300.
  for (int i = 0; i < 200; ++i) message += "错";  // three bytes each
  const std::string detail = ModelErrorDetail(message, {});
  EXPECT_LE(detail.size(), 300u);
  EXPECT_TRUE(utf8::Valid(detail));
  EXPECT_THAT(detail, ::testing::EndsWith("…"));
  // A key that the cut would have split is masked before the cut.
  const std::string key = std::string(40, 'k');
  // 280 + 1 + 40 is 321 bytes, so cutting first at 297 would leave 16 bytes of the key. Masked
  // first, the text is 284 bytes and needs no cut.
  const std::string near_end = std::string(280, 'x') + " " + key;
  EXPECT_THAT(ModelErrorDetail(near_end, {key}), ::testing::Not(::testing::HasSubstr("kkk")));
}

}  // namespace
}  // namespace pluvo::agentpi
