// Locating and merging a marked section, on small Markdown texts.
#include "services/server/internal/service/agentapp/documentedit/section_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentapp::documentedit {
namespace {

// The s2 section gathers the awkward shapes: a blank line between marker and heading, a
// sub-heading that belongs to it, and a blank line before the next marker.
constexpr std::string_view kDoc =
    "# 剧本\n"
    "<!-- section-id: s1 -->\n"
    "## 第一场\n"
    "白天。\n"
    "<!-- section-id: s2 -->\n"
    "\n"
    "## 第二场\n"
    "夜里。\n"
    "### 细节\n"
    "雨。\n"
    "\n"
    "<!-- section-id: s3 -->\n"
    "## 第三场\n"
    "黎明。\n";

// In the first case the blank line before the s3 marker lies inside the replaced range, so it
// disappears with the old text while the marker stays. In the whole-document case the edit under
// "# B" is dropped because it falls outside section a, and the id " a " shows the trimming.
TEST(SectionMergeTest, ReplacesOnlyTheTargetSection) {
  struct Case {
    std::string name, current, proposed, id, want;
  } cases[] = {
      {"section with sub-headings, next marker kept", std::string(kDoc),
       "<!-- section-id: s2 -->\n## 第二场\n改写。\n", "s2",
       "# 剧本\n<!-- section-id: s1 -->\n## 第一场\n白天。\n<!-- section-id: s2 -->\n\n"
       "## 第二场\n改写。\n<!-- section-id: s3 -->\n## 第三场\n黎明。\n"},
      {"last section to the end", std::string(kDoc),
       "<!-- section-id: s3 -->\n## 第三场\n新的黎明。\n", "s3",
       std::string(kDoc.substr(0, kDoc.find("## 第三场"))) + "## 第三场\n新的黎明。\n"},
      {"carriage returns stay in place",
       "<!-- section-id: a -->\r\n## A\r\nold\r\n<!-- section-id: b -->\r\n## B\r\nkeep\r\n",
       "<!-- section-id: a -->\r\n## A\r\nnew\r\n", "a",
       "<!-- section-id: a -->\r\n## A\r\nnew\r\n<!-- section-id: b -->\r\n## B\r\nkeep\r\n"},
      {"whole-document proposal", "<!-- section-id: a -->\n# A\nold\n# B\nkeep\n",
       "<!-- section-id: a -->\n# A\nnew\n# B\nchanged too\n", " a ",
       "<!-- section-id: a -->\n# A\nnew\n# B\nkeep\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = MergeAgentDocumentTargetSection(c.current, c.proposed, c.id);
    PLUVO_ASSERT_OK(merged);
    EXPECT_EQ(*merged, c.want);
  }
}

// The wanted message tells which text failed: the prefix names either the current document or the
// proposal, and the rest gives the reason.
TEST(SectionMergeTest, RefusesSectionsThatCannotBeLocatedSafely) {
  // A valid text for the side that is not under test, so a refusal can come from the other side
  // alone. In the unclosed-fence case its marker stands before the fence, so the fence itself must
  // cause the refusal.
  const std::string good = "<!-- section-id: a -->\n# A\nbody\n";
  struct Case {
    std::string name, current, proposed, id, want;
  } cases[] = {
      {"empty id", good, good, "  ", "目标 sectionId 为空"},
      {"missing in current", "# A\n", good, "a",
       "当前文档中的目标 section 无法安全定位：section-id \"a\" 不存在"},
      {"duplicated in proposal", good, good + good, "a",
       "Agent 更新方案中的目标 section 无法安全定位：section-id \"a\" 重复出现"},
      {"marker inside a fence does not count", good, "```\n<!-- section-id: a -->\n# A\n```\n", "a",
       "Agent 更新方案中的目标 section 无法安全定位：section-id \"a\" 不存在"},
      {"unclosed fence", good, good + "~~~~\ncode\n~~~\n", "a",
       "Agent 更新方案中的目标 section 无法安全定位：Markdown 代码围栏未闭合"},
      {"paragraph between marker and heading", "<!-- section-id: a -->\ntext\n# A\n", good, "a",
       "当前文档中的目标 section 无法安全定位：section-id \"a\" 未关联正文标题"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = MergeAgentDocumentTargetSection(c.current, c.proposed, c.id);
    // Stops the test here on an unexpected success, before error() is asked of a result that holds
    // a value.
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::agentapp::documentedit
