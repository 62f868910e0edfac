/*
 * Drives FenceState over short lists of lines and checks which ones a scan would examine as
 * document structure. The table covers opening and closing rules through the Examined helper, and
 * a second test reads the fields directly after an open and a close.
 */
#include "services/server/internal/service/documents/sections/fence_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pluvo::service::documents::sections {
namespace {

// Which lines a fence-aware scan examines: lines read while the fence is open are skipped.
std::vector<bool> Examined(const std::vector<std::string>& lines) {
  FenceState fence;
  std::vector<bool> out;
  for (const std::string& line : lines) {
    // The state is read before the line is fed. An opening line thus counts as examined and a
    // closing line as skipped, so "```", "# in", "```" gives true, false, false.
    out.push_back(!fence.open);
    fence.Update(line);
  }
  return out;
}

TEST(FenceStateTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<bool> examined;
  };
  // A last value of false means the fence is still open there. The row with "~~~~ tail" closes
  // because only the length of the run is compared, four against three, and text after it is
  // ignored.
  const std::vector<Case> cases = {
      {"closed by the same run", {"```", "# in", "```", "# out"}, {true, false, false, true}},
      {"four backticks not closed by three",
       {"````", "```", "# in", "````", "# out"},
       {true, false, false, false, true}},
      {"tildes do not close backticks", {"```", "~~~", "# in"}, {true, false, false}},
      {"closing run followed by text closes", {"~~~", "~~~~ tail", "# out"}, {true, false, true}},
      {"three spaces open", {"   ```", "# in"}, {true, false}},
      {"four spaces do not open", {"    ```", "# out"}, {true, true}},
      {"four spaces do not close", {"```", "    ```", "# in"}, {true, false, false}},
      {"two backticks do not open", {"``", "# out"}, {true, true}},
      {"info string after the run", {"```go", "x", "```", "y"}, {true, false, false, true}},
      {"a backtick after a backtick run does not open", {"``` a`b", "# out"}, {true, true}},
      {"a backtick after a tilde run opens", {"~~~ a`b", "# in"}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Examined(c.lines), c.examined);
  }
}

TEST(FenceStateTest, ClosingResetsEveryField) {
  FenceState fence;
  fence.Update("~~~~");
  EXPECT_TRUE(fence.open);
  EXPECT_EQ(fence.fence_char, '~');
  EXPECT_EQ(fence.fence_length, 4);
  // An equal run is long enough to close, four against four, and closing assigns a default
  // FenceState, which sets the character and length back to 0.
  fence.Update("~~~~");
  EXPECT_FALSE(fence.open);
  EXPECT_EQ(fence.fence_char, 0);
  EXPECT_EQ(fence.fence_length, 0);
}

}  // namespace
}  // namespace pluvo::service::documents::sections
