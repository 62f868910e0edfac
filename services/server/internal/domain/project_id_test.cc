#include "services/server/internal/domain/project_id.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::domain {
namespace {

TEST(ProjectIdTest, CleanProjectID) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  My Project!  ", "My-Project"},
      {"..a..b..", "a..b"},
      {"项目名称", ""},
      {"第1集 outline", "1-outline"},
      {"a_b-c.d", "a_b-c.d"},
      {"a  /\\  b", "a-b"},
      {"a -b", "a--b"},  // a run becomes one "-", next to an existing one
      {"-.-x-.-", "x"},
      {"\xff\xfeok\xc3", "ok"},                    // invalid UTF-8 counts as a run too
      {"\u3000ideographic\u3000", "ideographic"},  // Unicode white space is trimmed
      {"", ""},
      {" . - ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanProjectID(c.in), c.want) << c.in;
}

TEST(ProjectIdTest, CleanExternalProjectIDAcceptsOnlyExactIds) {
  auto ok = CleanExternalProjectID("  abc  ");
  PLUVO_ASSERT_OK(ok);
  EXPECT_EQ(*ok, "abc");
  EXPECT_EQ(*CleanExternalProjectID(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(*CleanExternalProjectID("A_b-9"), "A_b-9");

  for (const char* missing : {"", "   ", "#", "##!!", "项目", ".-."}) {
    auto got = CleanExternalProjectID(missing);
    ASSERT_FALSE(got.ok()) << missing;
    EXPECT_EQ(got.error().Message(), "projectId is required") << missing;
    EXPECT_EQ(got.error().Kind(), ErrorKind::kInvalidInput);
  }

  struct Case {
    std::string in;
    std::string quoted;
  } invalid[] = {
      {"a.b", "\"a.b\""},  // CleanProjectID keeps the dot; the strict form does not
      {std::string(65, 'x'), "\"" + std::string(65, 'x') + "\""},
      {" My Project ", "\" My Project \""},  // shown untrimmed
      {"-abc", "\"-abc\""},
      {"ab\tc", "\"ab\\tc\""},
      // Only a bounded prefix of a huge id is quoted back.
      {std::string(200, 'y'), "\"" + std::string(200, 'y') + "\""},
      {std::string(1 << 20, 'z'), "\"" + std::string(200, 'z') + "…(1048576 bytes)\""},
  };
  for (const auto& c : invalid) {
    auto got = CleanExternalProjectID(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), "invalid projectId " + c.quoted +
                                         "; call list_projects and use the exact project id");
  }
}

TEST(ProjectIdTest, ValidExternalProjectIDTakesOnlyTheStrictForm) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"A_b-9", true},
      {std::string(64, 'x'), true},
      {"-", true},  // the form alone: cleaning would strip it, this check does not clean
      {"", false},
      {std::string(65, 'x'), false},
      {"a.b", false},
      {" abc", false},  // no trimming
      {"项目", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidExternalProjectID(c.id), c.want);
  }
}

TEST(ProjectIdTest, DiagnosticProjectID) {
  EXPECT_EQ(DiagnosticProjectID("   "), "<empty>");
  EXPECT_EQ(DiagnosticProjectID(" short "), "short");
  EXPECT_EQ(DiagnosticProjectID(std::string(24, 'a')), std::string(24, 'a'));
  EXPECT_EQ(DiagnosticProjectID(std::string(25, 'a')), std::string(24, 'a') + "...");
  // Counted in code points, never cutting one.
  std::string han;
  for (int i = 0; i < 30; ++i) han += "剧";
  std::string want;
  for (int i = 0; i < 24; ++i) want += "剧";
  EXPECT_EQ(DiagnosticProjectID(han), want + "...");
}

}  // namespace
}  // namespace pluvo::domain
