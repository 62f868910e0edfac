/*
 * Passes in-memory documents to WorkspaceDocumentResourceRecordsFromDocuments and compares the
 * records that come back field by field, then checks the window arithmetic of PageBounds. Doc
 * builds the inputs, so the ids and titles expected below follow from its arguments, and no
 * database or service object takes part. Records are addressed by index, so the expectations also
 * fix their order: documents as given, headings from top to bottom within each.
 */
#include "services/server/internal/service/documents/resource_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/documents/sections/legacy_block_id.h"

namespace pluvo::service::documents {
namespace {

using ::testing::ElementsAre;

documentrecords::WorkspaceDocument Doc(std::string id, std::string category, std::string content) {
  documentrecords::WorkspaceDocument doc;
  doc.id = std::move(id);
  doc.title = "Doc " + doc.id;
  doc.category = std::move(category);
  doc.content = std::move(content);
  return doc;
}

TEST(ResourceRecordsTest, OnlyLevelTwoHeadingsOfResourceDocumentsOutsideCode) {
  const std::string marker = "<!-- section-id: section_amei -->\n";
  // Four records are due: the two 阿梅 headings, 阿强 and the scene's x. The screenplay document
  // yields none, the ### heading stays inside the section above it, and the ## line within the
  // fence starts nothing.
  auto records = WorkspaceDocumentResourceRecordsFromDocuments(
      {Doc("c1", " Character ",
           "# 人物\n" + marker +
               "## 阿梅\n\n@[阿梅](mention://c1) 是 `主角`\n\n### 细节\n"
               "```\n## 不是标题\n```\n## 阿梅\n第二个\n" +
               marker + "## **阿强**\n重复的标记"),
       Doc("s1", "screenplay", "## 不是资源"), Doc("overview", "scene", "## x")});
  // The overview is left out by the caller: these are all documents as given.
  ASSERT_EQ(records.size(), 4u);
  const auto& amei = records[0];
  // Category, document id and section id joined by colons; " Character " comes out trimmed and in
  // lower case.
  EXPECT_EQ(amei.id, "character:c1:section_amei");
  EXPECT_EQ(amei.type, "character");
  EXPECT_EQ(amei.title, "阿梅");
  EXPECT_EQ(amei.heading_occurrence, 1);
  EXPECT_EQ(amei.markdown,
            "## 阿梅\n\n@[阿梅](mention://c1) 是 `主角`\n\n### 细节\n```\n## 不是标题\n```");
  // Fence lines lose their backticks, and a heading line inside code reads as its text.
  EXPECT_EQ(amei.plain_text, "阿梅\n\n阿梅 是 主角\n\n### 细节\n\n不是标题");
  // The summary leaves out the title line of the plain text and folds its line breaks into single
  // spaces.
  EXPECT_EQ(amei.summary, "阿梅 是 主角 ### 细节 不是标题");
  EXPECT_TRUE(amei.can_generate);
  EXPECT_EQ(amei.document_title, "Doc c1");
  EXPECT_EQ(records[1].section_id, sections::LegacyBlockID("c1", 2, 2, "阿梅"))
      << "the same heading text a second time";
  EXPECT_EQ(records[1].heading_occurrence, 2);
  EXPECT_EQ(records[2].title, "阿强");
  // The derived id is taken from the raw heading text with its asterisks, while the title has them
  // stripped.
  EXPECT_EQ(records[2].section_id, sections::LegacyBlockID("c1", 2, 1, "**阿强**"))
      << "a marker already used by an earlier heading";
  EXPECT_EQ(records[3].document_id, "overview");
}

TEST(ResourceRecordsTest, PromptsDropImagesButKeepPendingOnesAndSummariesAreCut) {
  // One character above the cut of 96: this text loses its last x and gains three dots, while the
  // 96 y's further down stay whole.
  const std::string long_text(97, 'x');
  auto records = WorkspaceDocumentResourceRecordsFromDocuments(
      {Doc("p1", "prop",
           "## "
           "刀\n![刀](/api/v1/media-assets/a1/"
           "content)\n\n\n\n![quorvel-pluvo-section-image-pending:1](x)\n"
           "## 长\n" +
               long_text + "\n## 正好\n" + std::string(96, 'y'))});
  ASSERT_EQ(records.size(), 3u);
  // Taking the image out leaves five line breaks in a row, of which the prompt keeps three and the
  // plain text two.
  EXPECT_EQ(records[0].prompt, "## 刀\n\n\n![quorvel-pluvo-section-image-pending:1](x)");
  EXPECT_EQ(records[0].plain_text, "刀\n\n![quorvel-pluvo-section-image-pending:1](x)");
  EXPECT_EQ(records[1].summary, std::string(96, 'x') + "...");
  EXPECT_EQ(records[2].summary, std::string(96, 'y'));
}

TEST(PageBoundsTest, Pages) {
  struct Case {
    int64_t offset, limit, total, start, end;
    std::optional<int64_t> next;
  };
  // A limit of 0 gives a page of 50, so 120 items continue at 50. An end past the total is cut to
  // it (110 becomes 105), an offset past it is pulled back (200 becomes 5), and a page ending
  // exactly at the total has no next offset.
  const Case cases[] = {{0, 0, 120, 0, 50, 50},
                        {100, 10, 105, 100, 105, std::nullopt},
                        {200, 10, 5, 5, 5, std::nullopt},
                        {0, 100, 100, 0, 100, std::nullopt}};
  for (const Case& c : cases) {
    auto page = PageBounds(c.offset, c.limit, c.total);
    PLUVO_ASSERT_OK(page);
    EXPECT_EQ(page->start, c.start);
    EXPECT_EQ(page->end, c.end);
    EXPECT_EQ(page->next_offset, c.next);
  }
  for (auto [offset, limit] : {std::pair<int64_t, int64_t>{-1, 10}, {0, 101}, {0, -5}}) {
    auto page = PageBounds(offset, limit, 10);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().Message(), "invalid_pagination: limit must be 1..100");
  }
}

}  // namespace
}  // namespace pluvo::service::documents
