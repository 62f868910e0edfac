// Project records: the fallback name, the cleaning of listings and the conversion of
// registry rows.
#include "services/server/internal/service/projects/project.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;

// The cases fix where capitals go: after "-" (which turns into a space), after a space and after
// ".", but not after "_", so "a..b_c-d" gives "A..B_c D". Letters that are already capitals stay,
// as in "already-Upper". An id without a usable ASCII part gets the fixed Chinese name.
TEST(FallbackProjectNameTest, NamesFromIds) {
  const struct {
    std::string id, want;
  } cases[] = {
      {"project-night-market", "Night Market"},
      {"my_proj.v2", "My_proj.V2"},
      {"  neon city  ", "Neon City"},
      {"project-", "Project"},  // cleaned to "project": no prefix left to remove
      {"2nd-take", "2nd Take"},
      {"already-Upper", "Already Upper"},
      {"a..b_c-d", "A..B_c D"},
      {"", "未命名项目"},
      {"  ", "未命名项目"},
      {"--..", "未命名项目"},
      {"项目", "未命名项目"},
  };
  // The id is printed on failure, since the loop gives every case the same source line.
  for (const auto& c : cases) EXPECT_EQ(FallbackProjectName(c.id), c.want) << c.id;
}

// Six records go in and four come out, so the indexes shift: in[0], in[3], in[4] and in[5] become
// out[0] to out[3]. The first record with a given clean id wins and input order is kept.
TEST(NormalizeProjectRecordsTest, CleansEveryField) {
  std::vector<Project> in(6);
  in[0].id = " Night Market! ";
  // A blank name is filled from the cleaned id: " Night Market! " becomes "Night-Market", which
  // gives "Night Market".
  in[0].name = "  ";
  in[0].description = "  about  ";
  in[0].project_dir = " /work/projects/../projects/night ";
  in[0].document_count = -3;
  in[1].id = "Night-Market";  // cleans to the id already seen
  in[2].id = "***";           // cleans to nothing
  in[3].id = "kept";
  in[3].name = " Kept ";
  in[3].relative_dir = " shown/dir ";
  // Only the creation time is set here, and updated_at must take it over.
  in[3].created_at = "2024-05-01T00:00:00Z";
  in[4].id = "times";
  // The reverse case: created_at is filled with the time of the pass and updated_at stays, even
  // though it is the earlier of the two.
  in[4].updated_at = "2024-06-01T00:00:00Z";
  in[5].id = "relative-dir";
  in[5].project_dir = "projects/relative";

  std::vector<Project> out = NormalizeProjectRecords(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].id, "Night-Market");
  EXPECT_EQ(out[0].name, "Night Market");
  EXPECT_EQ(out[0].description, "about");
  EXPECT_EQ(out[0].project_dir, "/work/projects/night");
  // A blank relative_dir takes the cleaned project_dir, absolute as it is. The fill does not work
  // the other way: "kept" has only a relative_dir, and its project_dir stays empty.
  EXPECT_EQ(out[0].relative_dir, "/work/projects/night");
  EXPECT_EQ(out[0].document_count, 0);
  // The value comes from the clock, so only its presence can be checked.
  EXPECT_FALSE(out[0].created_at.empty());
  EXPECT_EQ(out[0].updated_at, out[0].created_at);

  EXPECT_EQ(out[1].id, "kept");
  EXPECT_EQ(out[1].name, "Kept");
  EXPECT_EQ(out[1].relative_dir, "shown/dir");
  EXPECT_EQ(out[1].project_dir, "");
  EXPECT_EQ(out[1].updated_at, "2024-05-01T00:00:00Z");

  // One timestamp for the whole pass.
  EXPECT_EQ(out[2].created_at, out[0].created_at);
  EXPECT_EQ(out[2].updated_at, "2024-06-01T00:00:00Z");

  // The expected path is computed by the resolver, because the test does not fix the directory a
  // relative path starts from.
  EXPECT_EQ(out[3].project_dir, workspacepaths::ResolveWorkspaceDir("projects/relative"));
}

// Ids already clean are kept without cleaning them again; the rest come out exactly as the
// domain rule cleans them.
TEST(NormalizeProjectRecordsTest, IdsMatchTheDomainRule) {
  // A mix of separators at the edges, doubled separators, other scripts and inner whitespace, so
  // that both the ids kept as they are and the ids that need cleaning are covered.
  const std::string ids[] = {
      "a_b.c-d", "project-0123abcd", "-edge", "edge-", ".hidden", "dot.", "a--b", "a..b", "Zz9",
      "夜市",    "tab\tid",          "x y",   "_",     "9"};
  std::vector<Project> in;
  for (const std::string& id : ids) {
    Project project;
    project.id = id;
    in.push_back(project);
  }
  std::vector<Project> out = NormalizeProjectRecords(in);
  std::vector<std::string> want;
  for (const std::string& id : ids) {
    const std::string clean = domain::CleanProjectID(id);
    // Repeats the two dropping rules of the listing: an id that cleans to nothing is skipped, and
    // one that cleans to an earlier result is not added twice.
    if (!clean.empty() && std::find(want.begin(), want.end(), clean) == want.end()) {
      want.push_back(clean);
    }
  }
  // Must stop the test on a mismatch, since the loop below indexes out by the size of want.
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i].id, want[i]) << i;
}

// Unlike the cleaning of listings, the conversion leaves the text alone: " Legacy " keeps its
// spaces. Status is the exception, being trimmed, with a blank one read as "active".
TEST(WorkspaceProjectRecordsFromModelsTest, CopiesRowsAsStored) {
  WorkspaceProjectModel blank;
  blank.id = "legacy";
  blank.name = " Legacy ";
  blank.status = "  ";
  blank.storage_mode = "legacy-files";
  blank.project_dir = "/p/legacy";
  blank.relative_dir = "legacy";
  blank.category = "agent";
  blank.owner_account_id = "acct";
  blank.brief_json = "{}";
  // 1714550400 seconds is 2024-05-01T08:00:00Z. The nanoseconds must survive into the text, while
  // whole-second times are written without a fraction.
  blank.created_at = Time::FromUnixNano(1714550400123456789);
  blank.updated_at = Time::FromUnix(1714550500);

  WorkspaceProjectModel trashed;
  trashed.id = "db";
  trashed.status = " trashed ";
  trashed.storage_mode = "document-db-v1";
  trashed.original_project_dir = "/p/db";
  trashed.trash_project_dir = "/t/db";
  trashed.trashed_at = Time::FromUnix(1714550600);
  trashed.created_at = Time::FromUnix(1714550400);
  trashed.updated_at = Time::FromUnix(1714550600);

  // The braces copy both rows into a temporary, so blank and trashed are still intact for the
  // second conversion below.
  std::vector<Project> out = WorkspaceProjectRecordsFromModels({blank, trashed});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].status, "active");
  EXPECT_TRUE(out[0].read_only);
  EXPECT_EQ(out[0].name, " Legacy ");
  EXPECT_EQ(out[0].created_at, "2024-05-01T08:00:00.123456789Z");
  EXPECT_EQ(out[0].updated_at, "2024-05-01T08:01:40Z");
  // A time never set on the row becomes empty text, which is what lets the encoding leave the
  // field out.
  EXPECT_EQ(out[0].archived_at, "");
  EXPECT_EQ(out[0].document_count, 0);

  EXPECT_EQ(out[1].status, "trashed");
  EXPECT_FALSE(out[1].read_only);
  EXPECT_EQ(out[1].trashed_at, "2024-05-01T08:03:20Z");
  EXPECT_EQ(out[1].trash_project_dir, "/t/db");

  // Clients see the fixed fields always and the rest only when set.
  EXPECT_EQ(json::Marshal(out[1]),
            R"({"id":"db","storageMode":"document-db-v1","readOnly":false,"name":"",)"
            R"("status":"trashed","originalProjectDir":"/p/db","trashProjectDir":"/t/db",)"
            R"("trashedAt":"2024-05-01T08:03:20Z","createdAt":"2024-05-01T08:00:00Z",)"
            R"("updatedAt":"2024-05-01T08:03:20Z"})");

  // Rows the caller keeps give the same records as rows handed over, and stay whole.
  const std::vector<WorkspaceProjectModel> kept = {blank, trashed};
  std::vector<Project> copied = WorkspaceProjectRecordsFromModels(kept);
  ASSERT_EQ(copied.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // Comparing the encoded text covers all the encoded fields at once.
    EXPECT_EQ(json::Marshal(copied[i]), json::Marshal(out[i])) << i;
  }
  EXPECT_EQ(kept[1].storage_mode, "document-db-v1");
  EXPECT_EQ(kept[0].name, " Legacy ");
}

}  // namespace
}  // namespace pluvo::service::projects
