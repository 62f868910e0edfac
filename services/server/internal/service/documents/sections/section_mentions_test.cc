#include "services/server/internal/service/documents/sections/section_mentions.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/documents/sections/legacy_block_id.h"

namespace pluvo::service::documents::sections {
namespace {

using Categories = std::map<std::string, std::string, std::less<>>;

const documentrecords::WorkspaceSectionMentionReference kAmei{
    .document_id = "c1", .block_id = "section_x", .title = "阿梅", .category = "character"};
constexpr std::string_view kAmeiLink = "@[阿梅](mention://c1/section_x)";

TEST(MentionLinkTest, LabelsAreEscapedAndIdsPercentEncodedAsPathSegments) {
  EXPECT_EQ(WorkspaceSectionMentionMarkdown("c1", "section_x", "A[1]\\b"),
            "@[A\\[1\\]\\\\b](mention://c1/section_x)");
  EXPECT_EQ(WorkspaceSectionMentionHref("my doc", "a/b"), "mention://my%20doc/a%2Fb");
  EXPECT_EQ(WorkspaceSectionMentionHref("a$&+:=@-_.~z", ""), "mention://a$&+:=@-_.~z");
  EXPECT_EQ(WorkspaceSectionMentionHref("角色?", ""), "mention://%E8%A7%92%E8%89%B2%3F");
}

TEST(MentionLinkTest, KeysOfWrittenLinks) {
  struct Case {
    std::string_view bracketed;
    std::string_view bare;
    std::string want;
  };
  const Case cases[] = {
      {"", "mention://c1/section_x", std::string("c1\0section_x", 12)},
      {" mention://my%20doc/a%2Fb ", "ignored", std::string("my doc\0a/b", 10)},
      {"", "mention://c1?from=list", std::string("c1\0", 3)},
      {"", "mention://c+1", std::string("c+1\0", 4)},
      {"", "mention://c%zz/section_x", std::string("\0section_x", 10)},
      {"", "mention://c1/%2", std::string("c1\0", 3)},
      {"", "https://example.com/c1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bracketed) + "|" + std::string(c.bare));
    EXPECT_EQ(WorkspaceSectionMentionReferenceKeyFromHref(c.bracketed, c.bare), c.want);
  }
  EXPECT_EQ(WorkspaceSectionMentionReferenceKey(" c1 ", " section_x "),
            std::string("c1\0section_x", 12));
}

struct EditCase {
  std::string name;
  std::string category;  // of the edited document
  std::string content;
  documentrecords::WorkspaceSectionMentionReference reference;
  bool selected;
  std::string want;  // the content afterwards; equal to content when nothing changes
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class MentionEditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(MentionEditTest, RewritesTheSection) {
  const EditCase& c = GetParam();
  const Categories categories = {{"p1", "prop"}, {"s1", "scene"}, {"d1", c.category}};
  auto edit =
      UpdateMention(c.content, "d1", "section_a", c.reference, c.selected, c.category, categories);
  PLUVO_ASSERT_OK(edit);
  EXPECT_EQ(edit->content, c.want);
  EXPECT_EQ(edit->changed, c.want != c.content);
}

const std::string kMarked = "<!-- section-id: section_a -->\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MentionEditTest,
    ::testing::Values(
        EditCase{
            "TickWritesAReferenceLineAboveTheBody", "screenplay",
            kMarked + "## 场景\n正文\n## 下一场\n尾", kAmei, true,
            kMarked + "## 场景\n\n引用资源： " + std::string(kAmeiLink) + "\n正文\n## 下一场\n尾"},
        EditCase{"TickOfAnEmptySectionWritesAtItsEnd", "screenplay",
                 kMarked + "## 场景\n\n<!-- section-id: section_b -->\n## 下一场", kAmei, true,
                 kMarked + "## 场景\n\n\n引用资源： " + std::string(kAmeiLink) +
                     "\n<!-- section-id: section_b -->\n## 下一场"},
        EditCase{"TickAppendsToTheReferenceLine", "screenplay",
                 kMarked + "## 场景\n- **引用资源**: @[刀](mention://p1)\n正文", kAmei, true,
                 kMarked + "## 场景\n- **引用资源**: @[刀](mention://p1)；" +
                     std::string(kAmeiLink) + "\n正文"},
        EditCase{"TickTwiceIsNoChangeWhateverTheLabel", "screenplay",
                 kMarked + "## 场景\n\n引用资源： @[旧名](<mention://c1/section_x>)\n正文", kAmei,
                 true, kMarked + "## 场景\n\n引用资源： @[旧名](<mention://c1/section_x>)\n正文"},
        EditCase{"LabelsWithBracketsAreEscaped",
                 "screenplay",
                 kMarked + "## 场景\n正文",
                 {.document_id = "my doc", .block_id = "a/b", .title = "A[1]"},
                 true,
                 kMarked + "## 场景\n\n引用资源： @[A\\[1\\]](mention://my%20doc/a%2Fb)\n正文"},
        EditCase{"UntickOfTheOnlyReferenceDropsTheLine", "screenplay",
                 kMarked + "## 场景\n\n引用资源： " + std::string(kAmeiLink) + "\n正文", kAmei,
                 false, kMarked + "## 场景\n\n正文"},
        EditCase{"UntickOfTheFirstReferenceKeepsTheOthers", "screenplay",
                 kMarked + "## 场景\n引用资源： " + std::string(kAmeiLink) +
                     "；@[刀](mention://p1)\n正文",
                 kAmei, false, kMarked + "## 场景\n引用资源： @[刀](mention://p1)\n正文"},
        EditCase{"UntickTidiesEveryLineOfTheSection", "screenplay",
                 kMarked + "## 场景  一\n甲，，乙  丙\n## 后面  不动", kAmei, false,
                 kMarked + "## 场景 一\n甲，乙 丙\n## 后面  不动"},
        EditCase{"UntickOfAnAbsentReferenceIsNoChange", "screenplay", kMarked + "## 场景\n正文",
                 kAmei, false, kMarked + "## 场景\n正文"},
        EditCase{"StoryboardWithoutResourcesGetsOneEntry", "storyboard",
                 kMarked + "## 第1组\n\n本组资源：无\n\n画面", kAmei, true,
                 kMarked + "## 第1组\n\n本组资源：阿梅：" + std::string(kAmeiLink) + "\n\n画面"},
        EditCase{"StoryboardEntriesSortByKindKeepingEqualRanks", "storyboard",
                 kMarked +
                     "## 第1组\n本组资源：刀：@[刀](mention://p1)；网：@[网](https://x.test/a)；"
                     "街：@[街](mention://s1)\n画面",
                 kAmei, true,
                 kMarked + "## 第1组\n\n本组资源：阿梅：" + std::string(kAmeiLink) +
                     "；街：@[街](mention://s1)；刀：@[刀](mention://p1)；网：@[网](https://"
                     "x.test/a)\n\n画面"},
        EditCase{"StoryboardContinuationLinesAndRepeatsMerge", "storyboard",
                 kMarked +
                     "## 第1组\n**本组资源**：**旧街：@[街](mention://s1)\n\n刀：@[刀](mention://"
                     "p1)；老街：@[街](mention://s1)\n街：@[街](mention://s1)\n画面",
                 kAmei, true,
                 kMarked + "## 第1组\n\n本组资源：阿梅：" + std::string(kAmeiLink) +
                     "；旧街 / 老街：@[街](mention://s1)；刀：@[刀](mention://p1)\n\n画面"},
        EditCase{
            "StoryboardTickTurnsInlineLinksIntoLabels", "storyboard",
            kMarked + "## 第1组\n阿梅@[阿梅](mention://c1/section_x)走来，看见" +
                "@[阿\\]梅](mention://c1/section_x)\n```\n@[阿梅](mention://c1/section_x)\n```",
            kAmei, true,
            kMarked + "## 第1组\n\n本组资源：阿梅：" + std::string(kAmeiLink) +
                "\n\n阿梅走来，看见阿]梅\n```\n@[阿梅](mention://c1/section_x)\n```"},
        EditCase{"StoryboardTickOfAListedResourceInTheWrittenLayoutIsNoChange", "storyboard",
                 kMarked + "## 第1组\n\n本组资源：阿梅：" + std::string(kAmeiLink) + "\n\n画面",
                 kAmei, true,
                 kMarked + "## 第1组\n\n本组资源：阿梅：" + std::string(kAmeiLink) + "\n\n画面"},
        EditCase{"StoryboardUntickOfAnAbsentResourceIsNoChange", "storyboard",
                 kMarked + "## 第1组\n本组资源：刀：@[刀](mention://p1)\n画面", kAmei, false,
                 kMarked + "## 第1组\n本组资源：刀：@[刀](mention://p1)\n画面"},
        EditCase{"StoryboardUntickRemovesTheEntry", "storyboard",
                 kMarked + "## 第1组\n本组资源：阿梅：" + std::string(kAmeiLink) + "\n画面", kAmei,
                 false, kMarked + "## 第1组\n\n本组资源：无\n\n画面"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(MentionEditFailureTest, UnsafeStoryboardLinesAndUnknownSectionsChangeNothing) {
  const Categories none;
  for (std::string_view line : {"本组资源：阿梅：@[阿梅](mention://c1)，以及其他",
                                "本组资源：见 @[阿梅](mention://c1)", "本组资源：随便写写"}) {
    SCOPED_TRACE(line);
    auto edit = UpdateMention(kMarked + "## 第1组\n" + std::string(line) + "\n画面", "d1",
                              "section_a", kAmei, true, " Storyboard ", none);
    ASSERT_FALSE(edit.ok());
    EXPECT_EQ(edit.error().Message(),
              "本组资源包含无法安全整理的内容，请将资源写成“名称：@引用”，并将其他说明放到正文");
  }
  auto missing = UpdateMention(kMarked + "## 场景", "d1", "section_zz", kAmei, true, "", none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "文档 section 不存在：section_zz");
}

TEST(MentionEditFailureTest, LegacyAddressedSectionGetsACanonicalMarker) {
  const std::string legacy = LegacyBlockID("d1", 2, 1, "场景");
  const std::string canonical = "section_" + legacy.substr(8);
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"前言\n## 场景\n正文", "前言\n<!-- section-id: " + canonical +
                                  " -->\n## 场景\n\n引用资源： " + std::string(kAmeiLink) +
                                  "\n正文"},
      {"<!-- section-id: " + legacy + " -->\n## 场景\n正文", "<!-- section-id: " + canonical +
                                                                 " -->\n## 场景\n\n引用资源： " +
                                                                 std::string(kAmeiLink) + "\n正文"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto edit = UpdateMention(c.content, "d1", legacy, kAmei, true, "", {});
    PLUVO_ASSERT_OK(edit);
    EXPECT_EQ(edit->content, c.want);
  }
  auto unchanged = UpdateMention(cases[0].content, "d1", legacy, kAmei, false, "", {});
  PLUVO_ASSERT_OK(unchanged);
  EXPECT_FALSE(unchanged->changed);
  EXPECT_EQ(unchanged->content, cases[0].content) << "no marker without an edit";
}

}  // namespace
}  // namespace pluvo::service::documents::sections
