// Reopening project directories found on disk: what is registered, the read-only rule of
// the new row, and every refusal before the registry is touched.
#include "services/server/internal/service/projects/reopen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/projects/metadata_test_support.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The fixture gives each test a reopener over the shared core_ and one complete, unregistered
// directory at old_dir_. Tests that need another layout build their own directories under dir_
// with MakeProjectDir and then damage them.
class ReopenTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would go on with a core_ that may not be set up.
    if (IsSkipped() || HasFatalFailure()) return;
    reopener_ = std::make_unique<ProjectReopener>(core_);
    old_dir_ = dir_.path() + "/elsewhere/夜市";
    MakeProjectDir(old_dir_, "old-night-market");
  }

  // A complete project directory as an older release left it.
  static void MakeProjectDir(const std::string& dir, const std::string& id) {
    // The project file is written before any directory is made here, so WriteText has to create
    // the missing parents. The id is spliced into the JSON unescaped and must hold no quote or
    // backslash. Calling this again on the same directory replaces the file, and with it the id
    // the directory claims.
    WriteText(dir + "/project.media.json",
              R"({"schemaVersion":2,"projectId":")" + id +
                  R"(","name":"旧夜市","description":"老的","createdAt":"2023-01-02T03:04:05Z"})");
    std::filesystem::create_directories(dir + "/work");
    std::filesystem::create_directories(dir + "/library");
  }

  Result<ProjectReopenResult> Reopen(const std::string& dir) {
    return reopener_->ReopenProject(ctx_, dir);
  }

  std::unique_ptr<ProjectReopener> reopener_;
  std::string old_dir_;
};

TEST_P(ReopenTest, RegistersAReadOnlyProject) {
  // The blanks, the ".." step and the trailing slash all have to disappear: the row is expected to
  // hold exactly old_dir_, not the spelling that was passed in.
  Result<ProjectReopenResult> r = Reopen("  " + old_dir_ + "/../夜市/  ");
  PLUVO_ASSERT_OK(r);
  const Project& p = r->project;
  EXPECT_EQ(p.id, "old-night-market");
  EXPECT_EQ(p.name, "旧夜市");
  EXPECT_EQ(p.description, "老的");
  EXPECT_EQ(p.storage_mode, "legacy-files");
  EXPECT_TRUE(p.read_only);
  EXPECT_EQ(p.status, "active");
  EXPECT_EQ(p.project_dir, old_dir_);
  // Outside the workspace the shown directory is the absolute one.
  EXPECT_EQ(p.relative_dir, old_dir_);
  EXPECT_EQ(p.created_at, "2023-01-02T03:04:05Z");
  EXPECT_EQ(Row(p.id).category, "agent");
  // Comparing the whole text also pins the key order and that empty lists are written as [] and
  // not null.
  EXPECT_EQ(json::Marshal(r->assets),
            R"({"records":0,"folders":0,"links":0,"issues":[],"unresolvedLinks":[]})");

  // Every change is refused.
  Error renamed = service_->UpdateProject(ctx_, p.id, {.name = "新名"}).error();
  EXPECT_TRUE(Is(renamed, domain::ErrLegacyProjectReadOnly)) << renamed.Message();
  ProjectMetadataOperations metadata(core_);
  const ProjectSummary s = *metadata.GetProjectMetadata(ctx_, p.id);
  // The version just read is passed along, so a stale version cannot be what causes the refusal.
  Error updated = metadata
                      .UpdateProjectMetadata(ctx_, {.project_id = p.id,
                                                    .expected_version = s.version,
                                                    .name = "新名",
                                                    .operation_id = "r1"})
                      .error();
  EXPECT_TRUE(Is(updated, domain::ErrLegacyProjectReadOnly)) << updated.Message();
}

TEST_P(ReopenTest, ReopeningTwiceKeepsTheStoredRow) {
  Result<ProjectReopenResult> first = Reopen(old_dir_);
  PLUVO_ASSERT_OK(first);
  // The row is captured between the two calls, so the comparison of updated_at covers the second
  // call alone.
  const WorkspaceProjectModel before = Row("old-night-market");
  Result<ProjectReopenResult> second = Reopen(old_dir_);
  PLUVO_ASSERT_OK(second);
  EXPECT_EQ(json::Marshal(second->project), json::Marshal(first->project));
  EXPECT_EQ(Row("old-night-market").updated_at, before.updated_at);
}

TEST_P(ReopenTest, ReopeningARegisteredWritableProjectReturnsItAsStored) {
  const Project made = Create("p1");
  // Reopening wants both folders in place, as the "without library" case further down shows.
  // create_directories accepts folders that already exist.
  std::filesystem::create_directories(made.project_dir + "/work");
  std::filesystem::create_directories(made.project_dir + "/library");
  Result<ProjectReopenResult> r = Reopen(made.project_dir);
  PLUVO_ASSERT_OK(r);
  EXPECT_EQ(r->project.id, "p1");
  EXPECT_FALSE(r->project.read_only);
  EXPECT_EQ(r->project.storage_mode, "document-db-v1");
}

TEST_P(ReopenTest, RefusalsRegisterNothing) {
  const std::string pending = dir_.path() + "/pending";
  MakeProjectDir(pending, "pending-one");
  WriteText(pending + "/.quorvel-pluvo/import-pending", "");
  const std::string no_library = dir_.path() + "/no-library";
  MakeProjectDir(no_library, "no-library");
  // std::filesystem::remove deletes a directory only when it is empty, which holds for a library
  // just made by MakeProjectDir.
  std::filesystem::remove(no_library + "/library");
  const std::string library_file = dir_.path() + "/library-file";
  MakeProjectDir(library_file, "library-file");
  std::filesystem::remove(library_file + "/library");
  WriteText(library_file + "/library", "x");
  const std::string a_file = dir_.path() + "/a-file";
  WriteText(a_file, "x");
  const std::string a_link = dir_.path() + "/a-link";
  // The link leads to a complete project directory, so only its being a link can explain the
  // refusal.
  ASSERT_EQ(::symlink(old_dir_.c_str(), a_link.c_str()), 0);
  const std::string same_id = dir_.path() + "/same-id";
  MakeProjectDir(same_id, "p1");
  // This takes the id "p1" for a different directory than same_id, and it is the single row that
  // the count at the end expects.
  Create("p1");

  struct Case {
    std::string name;
    std::string dir;
    Error want;  // empty: the file system's not-found error
  };
  const std::vector<Case> cases = {
      {"blank", "  ", domain::ErrInvalidCatalogData},
      {"relative", "elsewhere/夜市", domain::ErrInvalidCatalogData},
      {"unfinished import", pending, domain::ErrCatalogConflict},
      {"without library", no_library, Error()},
      {"library is a file", library_file, domain::ErrInvalidCatalogData},
      {"a file", a_file, domain::ErrInvalidCatalogData},
      {"a link", a_link, domain::ErrInvalidCatalogData},
      {"id registered elsewhere", same_id, domain::ErrCatalogConflict},
      {"missing", dir_.path() + "/nothing-here", Error()},
  };
  for (const Case& c : cases) {
    Result<ProjectReopenResult> r = Reopen(c.dir);
    // A fatal check is needed here because the lines below read r.error(), which makes sense only
    // for a failed result.
    ASSERT_FALSE(r.ok()) << c.name;
    // A default-constructed Error tests false, which sends the two cases with a path that does not
    // exist to the not-found check.
    if (c.want) {
      EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_TRUE(IsNotExist(r.error())) << c.name << ": " << r.error().Message();
    }
  }
  // old_dir_ is not registered in this test, not even through the link, so one row means that none
  // of the nine refusals left anything behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 1);
}

TEST_P(ReopenTest, DirectoryOfAnotherProjectIsAConflict) {
  PLUVO_ASSERT_OK(Reopen(old_dir_));
  // The same directory now claims a different id, while the row of "old-night-market" still points
  // at it.
  MakeProjectDir(old_dir_, "another-id");
  Result<ProjectReopenResult> r = Reopen(old_dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), domain::ErrCatalogConflict)) << r.error().Message();
}

TEST_P(ReopenTest, CountsRegularDocumentsAndKeepsRegistrationWhenLoadingFails) {
  bool fail = false;
  std::string loaded_id;
  // The loader captures fail and loaded_id by reference, so both must outlive the calls below.
  // Flipping fail later changes what the same loader returns.
  service_->SetProjectDocumentLoader(
      [&](const Context&,
          std::string_view id) -> Result<std::vector<documentrecords::WorkspaceDocument>> {
        loaded_id = std::string(id);
        if (fail) return Error("documents unreadable");
        std::vector<documentrecords::WorkspaceDocument> docs(3);
        docs[0].id = "overview";
        docs[1].id = "ep-1";
        docs[2].id = "ep-2";
        return docs;
      });
  // This reopener wraps the service that was just given the loader, so its document count comes
  // from the three documents above. The one with the id "overview" is left out, which gives 2.
  ProjectReopener counting(LifecycleServiceCore::Wrap(*service_));
  Result<ProjectReopenResult> r = counting.ReopenProject(ctx_, old_dir_);
  PLUVO_ASSERT_OK(r);
  EXPECT_EQ(r->project.document_count, 2);
  EXPECT_EQ(loaded_id, "old-night-market");

  // A second, unregistered directory is used so that the row found at the end can only come from
  // the failing call.
  const std::string other = dir_.path() + "/other";
  MakeProjectDir(other, "other-project");
  fail = true;
  Result<ProjectReopenResult> failed = counting.ReopenProject(ctx_, other);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "documents unreadable");
  // The project is registered before its documents are loaded, and a loading error does not take
  // the row back.
  EXPECT_EQ(Row("other-project").project_dir, other);
}

TEST_P(ReopenTest, AccountCopyOwnsTheReopenedProject) {
  Result<ProjectReopenResult> r = reopener_->ForAccount("acct-a").ReopenProject(ctx_, old_dir_);
  PLUVO_ASSERT_OK(r);
  EXPECT_EQ(Row("old-night-market").owner_account_id, "acct-a");
  // Another account cannot take the same directory.
  EXPECT_FALSE(reopener_->ForAccount("acct-b").ReopenProject(ctx_, old_dir_).ok());
  // The refused attempt must leave the owner as it was, not merely report an error.
  EXPECT_EQ(Row("old-night-market").owner_account_id, "acct-a");
}

INSTANTIATE_TEST_SUITE_P(Engines, ReopenTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::projects
