/*
 * Runs the patterns over short Markdown samples with PartialMatch, which may match anywhere in the
 * text, so a sample with extra text around it is refused only where the pattern itself is
 * anchored.
 */
#include "services/server/internal/service/documents/document_text_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::service::documents {
namespace {

// Each pattern with the text it must find and the groups it must capture.
TEST(DocumentTextPatternsTest, CaptureTheirGroups) {
  std::string a, b, c;
  EXPECT_TRUE(RE2::PartialMatch("see @[Hero](doc:1#s) now", MentionLinkPattern(), &a));
  EXPECT_EQ(a, "Hero");
  EXPECT_TRUE(RE2::PartialMatch("@[Hero](<doc 1>)", MentionLinkPattern(), &a));
  // A bare target stops at whitespace, and ")" must follow at once; a target with a space needs
  // the angle brackets.
  EXPECT_FALSE(RE2::PartialMatch("@[Hero](doc 1)", MentionLinkPattern()));

  EXPECT_TRUE(RE2::PartialMatch("![alt](<a b.png>)", ImageLinePattern(), &a, &b, &c));
  EXPECT_EQ(a, "alt");
  EXPECT_EQ(b, "a b.png");
  EXPECT_TRUE(RE2::PartialMatch("![](x.png)", ImageLinePattern(), &a, &b, &c));
  EXPECT_EQ(c, "x.png");
  // The "^" in the pattern refuses the leading text.
  EXPECT_FALSE(RE2::PartialMatch("text ![](x.png)", ImageLinePattern()));

  for (const std::string line :
       {"quorvel-pluvo-section-image-pending:1", "brenvo-cli-section-image-pending:x"}) {
    EXPECT_TRUE(RE2::PartialMatch(line, PendingImagePlaceholderPattern())) << line;
  }
  EXPECT_FALSE(
      RE2::PartialMatch(" quorvel-pluvo-section-image-pending:", PendingImagePlaceholderPattern()));

  EXPECT_TRUE(RE2::PartialMatch(R"(@[a \] b](doc:2))", EscapedMentionLinkPattern(), &a, &b));
  EXPECT_EQ(b, "doc:2");
  EXPECT_TRUE(RE2::PartialMatch(R"(![x](<p q.png> "title"))", ImageReferencePattern(), &a, &b));
  EXPECT_EQ(a, "p q.png");
  // The whitespace ends the bare target, and the optional tail takes the title without capturing
  // it.
  EXPECT_TRUE(RE2::PartialMatch(R"(![x](p.png "title"))", ImageReferencePattern(), &a, &b));
  EXPECT_EQ(b, "p.png");
}

}  // namespace
}  // namespace pluvo::service::documents
