// The project brief: partial updates, its stored JSON and the table agents read.
#include "services/server/internal/service/projects/project_brief.h"

#include <gtest/gtest.h>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::projects {
namespace {

// Exercises the life of a brief: patch JSON becomes a pair of values and mask, the mask decides
// which fields Apply takes over, and the result is stored as JSON or rendered as a Markdown table.
// Two helpers serve the cases: one builds a brief with every field non-empty, so that a field
// wrongly cleared or overwritten shows up, and the other parses patch text. Unknown keys are an
// error in a patch but are dropped from stored JSON, and both behaviours are pinned here.
ProjectBrief Filled() {
  ProjectBrief brief;
  brief.medium = "动画";
  brief.genre = "悬疑";
  brief.pacing = "快";
  brief.audience = "青少年";
  brief.tone = "冷";
  brief.references = "某作品";
  brief.notes = "无";
  brief.updated_at = "2024-05-01T00:00:00Z";
  return brief;
}

// A parse failure is recorded without stopping, since gtest's fatal assertions compile only in
// functions returning void; the patch is returned either way.
ProjectBriefPatch Patch(std::string_view body) {
  ProjectBriefPatch patch;
  Error err = json::UnmarshalComplete(body, &patch);
  PLUVO_EXPECT_OK(err);
  return patch;
}

TEST(ProjectBriefTest, PatchSetsOnlyPresentKeys) {
  // An empty string counts as present and must clear the tone, which is why presence travels in
  // the mask and cannot be read off the value.
  auto [values, mask] = ProjectBriefPatchToUpdate(Patch(R"({"tone":""})"));
  EXPECT_EQ(mask, (ProjectBriefUpdateMask{.tone = true}));
  EXPECT_FALSE(mask.Empty());
  EXPECT_EQ(values.updated_at, "");

  ProjectBrief applied = Filled().Apply(values, mask);
  ProjectBrief want = Filled();
  want.tone = "";
  EXPECT_EQ(applied, want);  // every other field and updatedAt kept

  auto [none, empty_mask] = ProjectBriefPatchToUpdate(Patch("{}"));
  EXPECT_TRUE(empty_mask.Empty());
  EXPECT_EQ(Filled().Apply(none, empty_mask), Filled());

  // null is absence; unknown keys are refused in a patch.
  EXPECT_TRUE(ProjectBriefPatchToUpdate(Patch(R"({"genre":null})")).second.Empty());
  ProjectBriefPatch refused;
  EXPECT_TRUE(json::UnmarshalComplete(R"({"mood":"x"})", &refused));

  // Seven distinct letters joined in field order expose a key mapped to the wrong field: swapping
  // genre and pacing would give "acbdefg".
  auto [all, all_mask] = ProjectBriefPatchToUpdate(
      Patch(R"({"medium":"a","genre":"b","pacing":"c","audience":"d","tone":"e","references":"f",)"
            R"("notes":"g"})"));
  ProjectBrief replaced = Filled().Apply(all, all_mask);
  EXPECT_EQ(replaced.medium + replaced.genre + replaced.pacing + replaced.audience + replaced.tone +
                replaced.references + replaced.notes,
            "abcdefg");
  EXPECT_EQ(replaced.updated_at, "2024-05-01T00:00:00Z");
}

TEST(ProjectBriefTest, StoredJson) {
  ProjectBrief empty;
  EXPECT_EQ(*EncodeProjectBriefJSON(empty),
            R"({"medium":"","genre":"","pacing":"","audience":"","tone":"","references":"",)"
            R"("notes":"","updatedAt":""})");
  EXPECT_EQ(*DecodeProjectBriefJSON("p1", *EncodeProjectBriefJSON(Filled())), Filled());

  // Blank text is not valid JSON, yet it decodes to an empty brief instead of failing.
  EXPECT_EQ(*DecodeProjectBriefJSON("p1", "  "), ProjectBrief{});
  EXPECT_EQ(*DecodeProjectBriefJSON("p1", ""), ProjectBrief{});
  // Keys missing from stored text leave their fields empty, so an incomplete record still loads.
  auto partial = DecodeProjectBriefJSON("p1", R"({"tone":"warm","mood":"ignored"})");
  PLUVO_ASSERT_OK(partial);
  ProjectBrief want;
  want.tone = "warm";
  EXPECT_EQ(*partial, want);

  // Truncated text, a non-object, a wrong value type and characters after a complete object must
  // all fail, with the project id in the message.
  for (const char* bad : {"{", "[1]", R"({"tone":1})", R"({"tone":"a"} x)"}) {
    auto failed = DecodeProjectBriefJSON("p1", bad);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_TRUE(strings::HasPrefix(failed.error().Message(), "decoding project brief for p1: "))
        << failed.error().Message();
  }
}

TEST(ProjectBriefTest, RenderedTable) {
  EXPECT_EQ(ProjectBrief{}.Render(),
            "| 字段 | 当前值 |\n| --- | --- |\n| 媒介 | [未设定] |\n| 类型 | [未设定] |\n"
            "| 节奏 | [未设定] |\n| 受众 | [未设定] |\n| 基调 | [未设定] |\n| 参考 | [未设定] |\n"
            "| 其他约束 | [未设定] |");

  // Three spaces render as unset, while " noir " keeps its own padding and so ends up with two
  // spaces on each side in its cell.
  ProjectBrief brief;
  brief.genre = "   ";
  brief.medium = " noir ";
  brief.updated_at = "2024-05-01T00:00:00Z";
  std::vector<std::string> lines = strings::Split(brief.Render(), "\n");
  // Heading, separator and seven fields make nine lines, so field rows start at index 2;
  // updated_at is set but adds no row.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], "| 媒介 |  noir  |");
  EXPECT_EQ(lines[3], "| 类型 | [未设定] |");
}

TEST(ProjectBriefTest, RenderedValuesCannotBreakTheTable) {
  ProjectBrief brief;
  brief.references = "A | B";
  // Covers the three line endings; "\r\n" must give one <br>, not two.
  brief.notes = "line one\nline two\r\nline three\rend";
  brief.tone = "already \\| escaped";
  std::vector<std::string> lines = strings::Split(brief.Render(), "\n");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[7], "| 参考 | A \\| B |");
  EXPECT_EQ(lines[8], "| 其他约束 | line one<br>line two<br>line three<br>end |");
  // The backslash already there is kept and another is put before the pipe, so \| comes out as
  // \\|.
  EXPECT_EQ(lines[6], "| 基调 | already \\\\| escaped |");
  for (const std::string& line : lines) {
    // Three cell borders per row: an unescaped pipe inside a value would add one.
    size_t borders = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) ++borders;
    }
    EXPECT_EQ(borders, 3u) << line;
  }
}

TEST(ProjectBriefTest, PatchDescriptionsNameEveryField) {
  std::vector<std::string> keys;
  for (const auto& [key, description] : kProjectBriefPatchDescriptions) {
    keys.emplace_back(key);
    EXPECT_TRUE(strings::HasSuffix(description, "只在用户已明确回答后传入。")) << key;
  }
  // Comparing vectors pins the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"medium", "genre", "pacing", "audience", "tone",
                                            "references", "notes"}));
  EXPECT_FALSE(NowProjectBriefTimestamp().empty());
}

}  // namespace
}  // namespace pluvo::service::projects
