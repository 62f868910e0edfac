#include "services/server/internal/service/documents/sections/section_observation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

using repository::documents::DocumentSectionModel;

documentrecords::WorkspaceDocument Doc(std::string id, std::string content,
                                       std::string category = "") {
  documentrecords::WorkspaceDocument doc;
  doc.id = std::move(id);
  doc.content = std::move(content);
  doc.category = std::move(category);
  return doc;
}

std::vector<std::string> Summary(const std::vector<DocumentSectionModel>& rows) {
  std::vector<std::string> out;
  for (const DocumentSectionModel& r : rows) {
    out.push_back(r.document_id + ":" + r.section_id + ":" + r.status + ":" +
                  std::to_string(r.line_start) + "-" + std::to_string(r.line_end));
  }
  return out;
}

TEST(ObserveWorkspaceTest, HeadingSectionsCarryTheirPlaceTextAndTime) {
  const std::string content =
      "intro\n"
      "<!-- section-id: section_a -->\n"
      "#  Act   One\n"
      "words\n"
      "## Unmarked\n"
      "<!-- section-id: section_c -->\n"
      "### Deep  scene\n"
      "body\n"
      "<!-- section-id: section_b -->\n"
      "# Act Two";
  std::vector<DocumentSectionModel> rows =
      ObserveWorkspace("p1", {Doc("d1", content, " Scene ")}, "2024-05-01T08:00:00.5Z");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(Summary(rows),
              ::testing::ElementsAre("d1:section_a:active:3-8", "d1:section_c:active:7-8",
                                     "d1:section_b:active:10-10"));
  const DocumentSectionModel& a = rows[0];
  EXPECT_EQ(a.project_id, "p1");
  EXPECT_EQ(a.section_type, "scene");
  EXPECT_EQ(a.title, "Act One");
  EXPECT_EQ(a.observed_title, "Act One");
  EXPECT_EQ(a.heading_level, 1);
  EXPECT_EQ(a.heading_path, "Act One");
  EXPECT_EQ(a.subtype, "");
  EXPECT_EQ(a.metadata_json, "{}");
  EXPECT_EQ(a.content_hash,
            ContentHash("#  Act   One\nwords\n## Unmarked\n<!-- section-id: section_c -->\n"
                        "### Deep  scene\nbody"));
  EXPECT_EQ(a.created_at, domain::TimeFromString("2024-05-01T08:00:00.5Z"));
  EXPECT_EQ(a.last_seen_at, a.created_at);
  // The unmarked heading gives no row but stands in the path of the one below it.
  EXPECT_EQ(rows[1].heading_path, "Act One / Unmarked / Deep scene");
  EXPECT_EQ(rows[1].heading_level, 3);
}

TEST(ObserveWorkspaceTest, PathsSkipMissingLevelsAndTypesFallBackToUnknown) {
  std::vector<DocumentSectionModel> rows = ObserveWorkspace("p1",
                                                            {Doc("d1",
                                                                 "# Top\n"
                                                                 "<!-- section-id: section_x -->\n"
                                                                 "### Third",
                                                                 "episode")},
                                                            "not a time");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].heading_path, "Top / Third");
  EXPECT_EQ(rows[0].section_type, "unknown");
  EXPECT_TRUE(rows[0].created_at.IsZero());
}

TEST(ObserveWorkspaceTest, RepeatedIdsAreDuplicatedAndLoneMarkersDetached) {
  const std::string d1 =
      "<!-- section-id: section_a -->\n"
      "## One\n"
      "<!-- section-id: section_a -->\n"
      "## Two\n"
      "<!-- section-id: section_lone -->\n"
      "just text\n"
      "```\n"
      "<!-- section-id: section_fenced -->\n"
      "```";
  const std::string d2 =
      "<!-- section-id: section_lone -->\n"
      "<!-- section-id: section_b -->\n"
      "## Other";
  std::vector<DocumentSectionModel> rows =
      ObserveWorkspace("p1", {Doc("d1", d1), Doc("d2", d2)}, "");
  EXPECT_THAT(Summary(rows),
              ::testing::ElementsAre("d1:section_a:active:2-2", "d1:section_a:duplicated:4-9",
                                     "d1:section_lone:detached:5-5", "d2:section_b:active:3-3",
                                     "d2:section_lone:duplicated:1-1"));
  const DocumentSectionModel& lone = rows[2];
  EXPECT_EQ(lone.heading_level, 0);
  EXPECT_EQ(lone.title, "");
  EXPECT_EQ(lone.content_hash, ContentHash("<!-- section-id: section_lone -->"));
}

}  // namespace
}  // namespace pluvo::service::documents::sections
