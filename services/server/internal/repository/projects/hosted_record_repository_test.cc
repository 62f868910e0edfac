/*
 * Checks the hosted record store and the relocation of project directories against a real
 * database. Each test starts from the fixture's freshly opened database and writes projects
 * through repo_, while the records go through a HostedRecordRepository on the same handle. The
 * relocation test reads the same rows through a localized copy and through the plain repository,
 * to show that relocation happens on reading.
 */
#include "services/server/internal/repository/projects/hosted_record_repository.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::projects {
namespace {

using testing::RegistryDatabaseTest;
using testing::TestEngine;

class HostedRecordRepositoryTest : public RegistryDatabaseTest {};

TEST_P(HostedRecordRepositoryTest, ManifestsGoWithTheirProjectAndRecordsAreReplaced) {
  const HostedRecordRepository records(db_);
  WorkspaceProjectModel row{.id = "p1",
                            .name = "夜市",
                            .storage_mode = std::string(kStorageModeDocumentDB),
                            .project_dir = "/srv/a/projects/p1",
                            .relative_dir = "projects/p1"};
  // The project row has to come first, because a manifest is accepted just for a registered
  // project, as the "missing" case below shows.
  PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));

  Result<std::optional<std::string>> none = records.GetManifest(ctx_, "p1");
  PLUVO_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  PLUVO_ASSERT_OK(records.PutManifest(ctx_, "p1", "{\"name\":\"a\"}"));
  // The second put takes the update branch of the upsert, so the read below must give "b".
  PLUVO_ASSERT_OK(records.PutManifest(ctx_, "p1", "{\"name\":\"b\"}"));
  Result<std::optional<std::string>> stored = records.GetManifest(ctx_, "p1");
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->value_or(""), "{\"name\":\"b\"}");
  // A manifest of a project that is not registered is refused.
  EXPECT_FALSE(records.PutManifest(ctx_, "missing", "{}").ok());

  // No project is named here: an operation record is stored under its key digest alone.
  PLUVO_ASSERT_OK(records.PutOperation(ctx_, "k1", "{\"done\":false}"));
  PLUVO_ASSERT_OK(records.PutOperation(ctx_, "k1", "{\"done\":true}"));
  Result<std::optional<std::string>> op = records.GetOperation(ctx_, "k1");
  PLUVO_ASSERT_OK(op);
  EXPECT_EQ(op->value_or(""), "{\"done\":true}");

  Result<bool> deleted = repo_->PermanentlyDeleteProject(ctx_, "p1");
  PLUVO_ASSERT_OK(deleted);
  // The repository's own list of dependent deletes does not name project_manifests, so a count of
  // 0 shows that the database drops the manifest along with the projects row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_manifests"), 0);
  // The operation record outlives the project, so a repeated request can still find its outcome.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_operation_records"), 1);
}

TEST_P(HostedRecordRepositoryTest, TheFirstWorkspaceIdStays) {
  const HostedRecordRepository records(db_);
  Result<std::string> first = records.EnsureWorkspaceID(ctx_, " workspace-a ");
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(*first, "workspace-a");
  Result<std::string> second = records.EnsureWorkspaceID(ctx_, "workspace-b");
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(*second, "workspace-a");
  // A blank candidate fails even now that an id is stored, since the check runs before the
  // database is asked.
  EXPECT_FALSE(records.EnsureWorkspaceID(ctx_, " ").ok());
}

// Rows another instance stored read as below this instance's directory; read-only rows and
// directories of no managed shape as stored.
TEST_P(HostedRecordRepositoryTest, LocalizedRowsLiveBelowTheLocalRoot) {
  // One stored row and the three directories expected when it is read below "/local". The want
  // fields equal the stored ones where the row must come back unchanged.
  struct Case {
    const char* id;
    const char* storage_mode;
    const char* project_dir;
    const char* relative_dir;
    const char* original_dir;
    const char* trash_dir;
    const char* want_project_dir;
    const char* want_original_dir;
    const char* want_trash_dir;
  };
  // The rows take different branches of Localize. "active" and "trashed" have a local relative
  // directory, which is joined to the root; "absolute" has an absolute one, so the shape of
  // project_dir decides; "legacy" is read-only and is left alone.
  const Case cases[] = {
      {"active", "document-db-v1", "/srv/a/projects/active", "projects/active", "", "",
       "/local/projects/active", "", ""},
      {"trashed", "document-db-v1", "/srv/a/.quorvel-pluvo/trash/projects/trashed-1",
       ".quorvel-pluvo/trash/projects/trashed-1", "/srv/a/projects/trashed",
       "/srv/a/.quorvel-pluvo/trash/projects/trashed-1",
       "/local/.quorvel-pluvo/trash/projects/trashed-1", "/local/projects/trashed",
       "/local/.quorvel-pluvo/trash/projects/trashed-1"},
      {"absolute", "document-db-v1", "/srv/a/projects/absolute", "/srv/a/projects/absolute", "", "",
       "/local/projects/absolute", "", ""},
      {"legacy", "legacy-files", "/home/u/old", "/home/u/old", "", "", "/home/u/old", "", ""},
  };
  for (const Case& c : cases) {
    WorkspaceProjectModel row{.id = c.id,
                              .name = c.id,
                              .storage_mode = c.storage_mode,
                              .project_dir = c.project_dir,
                              .relative_dir = c.relative_dir,
                              .original_project_dir = c.original_dir,
                              .trash_project_dir = c.trash_dir};
    PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));
  }
  // The trailing slash is cleaned away, so the expected paths start with "/local/" and hold no
  // double slash.
  const WorkspaceRepository local = repo_->LocalizedAt("/local/");
  for (const Case& c : cases) {
    Result<WorkspaceProjectModel> row = local.GetProject(ctx_, c.id);
    PLUVO_ASSERT_OK(row);
    EXPECT_EQ(row->project_dir, c.want_project_dir) << c.id;
    EXPECT_EQ(row->original_project_dir, c.want_original_dir) << c.id;
    EXPECT_EQ(row->trash_project_dir, c.want_trash_dir) << c.id;
    // The stored row is untouched.
    Result<WorkspaceProjectModel> stored = repo_->GetProject(ctx_, c.id);
    PLUVO_ASSERT_OK(stored);
    EXPECT_EQ(stored->project_dir, c.project_dir) << c.id;
  }
  // The listing takes another path than GetProject but must relocate rows in the same way.
  Result<std::vector<WorkspaceProjectModel>> all = local.ListProjectsByStatus(ctx_, "all");
  PLUVO_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 4u);
  for (const WorkspaceProjectModel& row : *all) {
    if (!row.ReadOnly()) {
      // Searching backwards from position 0 can match just at the start, so this is a prefix test.
      EXPECT_EQ(row.project_dir.rfind("/local/", 0), 0u) << row.id;
    }
  }
}

// This suite runs on PostgreSQL alone, so it names its engine instead of using kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, HostedRecordRepositoryTest,
                         ::testing::Values(TestEngine::kPostgres), testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::projects
