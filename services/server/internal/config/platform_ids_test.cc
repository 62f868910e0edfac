/*
 * Checks ParseModelPlatformIDs with one table of accepted texts and one of refused ones. The
 * accepted cases keep "no list" apart from "empty list", and the refused ones must all end in the
 * same error.
 */
#include "services/server/internal/config/platform_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::config {
namespace {

using ::testing::ElementsAreArray;

TEST(ParseModelPlatformIDsTest, AcceptedTexts) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"none", std::vector<std::string>{}},
      {"None", std::vector<std::string>{}},
      {" NoNe ", std::vector<std::string>{}},
      {"quorvel", std::vector<std::string>{"quorvel"}},
      {" Quorvel , local.v2 ,a_b-c", std::vector<std::string>{"quorvel", "local.v2", "a_b-c"}},
      {"b,A,a,B", std::vector<std::string>{"b", "a"}},
      {std::string(100, 'a'), std::vector<std::string>{std::string(100, 'a')}},
  };
  for (const Case& c : cases) {
    auto got = ParseModelPlatformIDs(c.text);
    PLUVO_ASSERT_OK(got) << c.text << ": " << got.error().Message();
    // Presence is compared before content, because blank text and "none" would otherwise look
    // alike. It also guards the double dereference below, which goes through the Result and then
    // the optional.
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_THAT(**got, ElementsAreArray(*c.want)) << c.text;
    }
  }
}

// Each text breaks one rule; the last is one character over the limit of 100, whose exact length
// is accepted above.
TEST(ParseModelPlatformIDsTest, RefusedTexts) {
  const std::string cases[] = {
      "a,,b",  // empty piece between commas
      "a,",    // trailing empty piece
      "1abc",  // must start with a letter
      "-abc",  //
      "a b",   // inner blank
      "a/b",   //
      "café",  // non-ASCII
      std::string(101, 'a'),
  };
  for (const std::string& text : cases) {
    auto got = ParseModelPlatformIDs(text);
    ASSERT_FALSE(got.ok()) << text;
    // Both identity and text are checked: callers can match the error with Is, and the message
    // does not repeat the refused piece.
    EXPECT_TRUE(Is(got.error(), kErrInvalidPlatformIdentity)) << text;
    EXPECT_EQ(got.error().Message(), "invalid platform identity");
  }
}

}  // namespace
}  // namespace pluvo::config
