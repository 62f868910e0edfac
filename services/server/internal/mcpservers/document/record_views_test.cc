// The document tools keep a view of the service's document assets of their own; a full record
// of the service must decode strictly into the view and encode back to the same bytes, or the
// two drifted. The records the tools take from the services round-trip alike.
#include <gtest/gtest.h>

#include <string>

#include "packages/base/json.h"
#include "packages/mcp/project_records.h"
#include "services/server/internal/mcpservers/document/tool_records.h"
#include "services/server/internal/service/documentrecords/document_resources.h"
#include "services/server/internal/service/projects/lifecycle_records.h"
#include "services/server/internal/service/projects/project_config.h"

namespace pluvo::mcpservers::document {
namespace {

// Encodes the service record, decodes that text into the view and encodes the view again. The
// strict decode catches a field that the view lacks, and the byte comparison catches values, order
// or formatting that change on the way, so both checks are needed. View comes first because
// callers must name it, while Record is deduced from the argument.
template <typename View, typename Record>
void ExpectSameJSON(const Record& record) {
  // The record's own encoding is the reference, so no expected JSON is kept here and the test
  // follows the service record when it changes.
  const std::string text = json::Marshal(record);
  View view;
  // A decode error tests true, so false is the good case. The assertion stops the helper, since
  // comparing a partly filled view would say nothing more.
  ASSERT_FALSE(json::UnmarshalComplete(text, &view)) << text;
  EXPECT_EQ(json::Marshal(view), text);
}

TEST(RecordViewsTest, MatchTheServiceRecords) {
  namespace records = service::documentrecords;
  records::DocumentAssetsOutput assets{.document_id = "ep-01",
                                       .document_version = 3,
                                       .total = 1,
                                       .next_offset = 1,
                                       .complete = false};
  // One asset with one relation takes the comparison down through both nested lists. The
  // relation's three flags are true so that they differ from the zero value of a bool.
  assets.assets.push_back({.asset_id = "a1",
                           .filename = "cat.png",
                           .kind = "image",
                           .status = "ready",
                           .url = "/x",
                           .relations = {{.type = "embedded",
                                          .section_id = "section_a",
                                          .section_title = "夜市",
                                          .block_id = "block_1",
                                          .task_id = "t1",
                                          .historical = true,
                                          .target_missing = true,
                                          .unassigned = true}}});
  ExpectSameJSON<DocumentAssetsOutput>(assets);

  // The numbers need not make a sensible page: next_offset is 5 with a total of 1, because just
  // the encodings are compared.
  records::ProjectResourcesOutput resources{.total = 1, .next_offset = 5, .complete = true};
  resources.resources.push_back({.type = "character",
                                 .title = "阿月",
                                 .summary = "摊主",
                                 .document_id = "chars",
                                 .document_title = "角色",
                                 .document_version = 2,
                                 .section_id = "section_b",
                                 .heading_level = 2,
                                 .mention = "@[阿月](mention://chars/section_b)"});
  ExpectSameJSON<ProjectResourcesOutput>(resources);

  service::projects::ProjectConfig config{.schema_version = 2,
                                          .project_id = "p1",
                                          .name = "夜市",
                                          .description = "短剧",
                                          .created_at = "2024-03-01T08:00:00Z"};
  // A single entry gives the nested overview object a key and a value to carry through the round
  // trip.
  config.overview.category_defaults = std::map<std::string, std::string>{{"image", "preset-1"}};
  config.prompt_packs = {.mode = "custom", .enabled_pack_ids = {"pack-a"}};
  ExpectSameJSON<mcp::ProjectConfig>(config);

  service::projects::ProjectList list{.workspace_dir = "/ws", .database_path = "/ws/app.db"};
  // Times and paths are plain strings to this test, so short markers such as "a" and "/o" are
  // enough; nothing here parses them as dates or opens them.
  list.projects.push_back({.id = "p1",
                           .storage_mode = "document-db-v1",
                           .name = "夜市",
                           .description = "短剧",
                           .status = "active",
                           .project_dir = "/ws/projects/p1",
                           .relative_dir = "projects/p1",
                           .original_project_dir = "/o",
                           .trash_project_dir = "/t",
                           .document_count = 3,
                           .archived_at = "a",
                           .trashed_at = "b",
                           .created_at = "c",
                           .updated_at = "d"});
  ExpectSameJSON<mcp::ProjectList>(list);
}

}  // namespace
}  // namespace pluvo::mcpservers::document
