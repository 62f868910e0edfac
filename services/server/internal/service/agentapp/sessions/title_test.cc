/*
 * Runs a table of messages through InitialAgentSessionTitle and compares each whole title.
 */
#include "services/server/internal/service/agentapp/sessions/title.h"

#include <gtest/gtest.h>

namespace pluvo::service::agentapp::sessions {
namespace {

TEST(InitialAgentSessionTitleTest, TakesTheFirstNonBlankLineCutAtEighteenCharacters) {
  // The 18-character message comes back whole; "abcdefghijklmnopq r" has 19, and its 18th, a
  // blank, stays before the "…".
  struct Case {
    std::string message, want;
  } cases[] = {
      {"写一个开场", "写一个开场"},
      {"\n  \n第一集  的\t开场\n第二行", "第一集 的 开场"},
      {"一二三四五六七八九十一二三四五六七八", "一二三四五六七八九十一二三四五六七八"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四", "一二三四五六七八九十一二三四五六七八…"},
      {"abcdefghijklmnopq r", "abcdefghijklmnopq …"},
      {" \n\t\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A mismatch does not end the loop, so later cases still run.
    EXPECT_EQ(InitialAgentSessionTitle(c.message), c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::agentapp::sessions
