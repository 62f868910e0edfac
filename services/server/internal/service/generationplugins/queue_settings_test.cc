/*
 * Pins down the exact text of queue keys and of the stored setting without a runtime or database.
 * One table runs accepted and refused texts through the parser and tells decoding errors from rule
 * violations. The last test follows limits through parsing, lookup and encoding, and parses the
 * result again.
 */
#include "services/server/internal/service/generationplugins/queue_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::generationplugins {
namespace {

TEST(QueueKeyTest, CanonicalCompactJSONOfTheThreeIds) {
  EXPECT_EQ(QueueKey("p", "", ""), R"(["p","",""])");
  EXPECT_EQ(QueueKey("p", "conn-1", "r"), R"(["p","conn-1","r"])");
  EXPECT_EQ(QueueKey("a<b>&", "\"q\"", "é"), R"(["a\u003cb\u003e\u0026","\"q\"","é"])");
}

TEST(QueueConfigurationTest, AcceptsOnlyTheStrictStoredShape) {
  struct Case {
    std::string name;
    std::string stored;
    std::string want;  // "ok", "reading" or "invalid"
  };
  // The key ["p","",""] as a quoted JSON string. Its inner quotes are escaped because the key is
  // itself JSON text used as an object member name.
  const std::string wide = R"("[\"p\",\"\",\"\"]")";
  const Case cases[] = {
      {"empty limits", R"({"version":1,"revision":0,"limits":{}})", "ok"},
      {"blanks around the object", " {\"version\":1,\"revision\":3,\"limits\":{}}\n", "ok"},
      {"one limit", R"({"version":1,"revision":7,"limits":{)" + wide + R"(:128}})", "ok"},
      {"escaped key", R"({"version":1,"revision":1,"limits":{"[\"a\\u003cb\",\"\",\"r\"]":2}})",
       "ok"},
      {"largest revision", R"({"version":1,"revision":9007199254740991,"limits":{}})", "ok"},
      {"not json", "limits", "reading"},
      {"extra key", R"({"version":1,"revision":0,"limits":{},"extra":true})", "reading"},
      {"fractional limit", R"({"version":1,"revision":0,"limits":{)" + wide + R"(:1.5}})",
       "reading"},
      {"negative revision", R"({"version":1,"revision":-1,"limits":{}})", "reading"},
      {"text version", R"({"version":"1","revision":0,"limits":{}})", "reading"},
      {"null limits", R"({"version":1,"revision":0,"limits":null})", "invalid"},
      {"missing limits", R"({"version":1,"revision":0})", "invalid"},
      {"version 2", R"({"version":2,"revision":0,"limits":{}})", "invalid"},
      {"trailing object", R"({"version":1,"revision":0,"limits":{}}{})", "invalid"},
      {"trailing text", R"({"version":1,"revision":0,"limits":{}} x)", "invalid"},
      {"revision too large", R"({"version":1,"revision":9007199254740992,"limits":{}})", "invalid"},
      {"limit 0", R"({"version":1,"revision":0,"limits":{)" + wide + R"(:0}})", "invalid"},
      {"limit 129", R"({"version":1,"revision":0,"limits":{)" + wide + R"(:129}})", "invalid"},
      {"blank after bracket", R"({"version":1,"revision":0,"limits":{"[ \"p\",\"\",\"\"]":1}})",
       "invalid"},
      {"blank after comma", R"({"version":1,"revision":0,"limits":{"[\"p\", \"\",\"\"]":1}})",
       "invalid"},
      {"empty plug-in id", R"({"version":1,"revision":0,"limits":{"[\"\",\"\",\"\"]":1}})",
       "invalid"},
      {"two ids", R"({"version":1,"revision":0,"limits":{"[\"p\",\"\"]":1}})", "invalid"},
      {"not an array", R"({"version":1,"revision":0,"limits":{"p":1}})", "invalid"},
      {"unescaped <", R"({"version":1,"revision":0,"limits":{"[\"a<b\",\"\",\"\"]":1}})",
       "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<internal::QueueConfiguration> got = internal::ParseQueueConfiguration(c.stored);
    if (c.want == "ok") {
      PLUVO_EXPECT_OK(got);
    } else if (c.want == "reading") {
      // The prefix alone is compared, since the rest is the decoder's own wording.
      EXPECT_TRUE(got.error().Message().starts_with("reading queue settings: "))
          << got.error().Message();
    } else {
      // The message is compared as well, which shows that the error comes back without added
      // context.
      EXPECT_TRUE(Is(got.error(), ErrQueueSettingsInvalid())) << got.error().Message();
      EXPECT_EQ(got.error().Message(), "invalid queue concurrency settings");
    }
  }
}

TEST(QueueConfigurationTest, LimitsAreFoundByGroupAndWrittenInKeyOrder) {
  Result<internal::QueueConfiguration> got = internal::ParseQueueConfiguration(
      R"({"version":1,"revision":4,"limits":{"[\"p\",\"t\",\"\"]":2,"[\"a\\u0026b\",\"\",\"r\"]":9}})");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->revision, 4u);
  EXPECT_EQ(got->LimitOf("p", "t", ""), 2);
  EXPECT_EQ(got->LimitOf("a&b", "", "r"), 9);
  // The stored limit belongs to target "t" of the same plug-in; lookup matches all three ids and
  // does not fall back to a wider group.
  EXPECT_EQ(got->LimitOf("p", "", ""), 0);

  Result<std::string> encoded = internal::EncodeQueueConfiguration(5, got->limits);
  PLUVO_ASSERT_OK(encoded);
  EXPECT_EQ(
      *encoded,
      R"({"version":1,"revision":5,"limits":{"[\"a\\u0026b\",\"\",\"r\"]":9,"[\"p\",\"t\",\"\"]":2}})");
  PLUVO_EXPECT_OK(internal::ParseQueueConfiguration(*encoded));
}

}  // namespace
}  // namespace pluvo::service::generationplugins
