/*
 * Runs the project services against a real schema database in a temporary directory. The fixture
 * registers four projects that differ in storage mode, owner and directory, and the tests look
 * them up through unbound and account-bound services. They pin the exact error texts, which error
 * comes first, what each account can see, and that a suspender installed late reaches copies made
 * earlier.
 */
#include "services/server/internal/service/projects/project_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/testing/schema_db.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::WorkspaceRepository;

class ProjectServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = dir_.path() + "/workspace";
    auto db = repository::testing::CreateSchemaDB(ctx_, dir_.path() + "/app.db", "workspace");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    registry_ = std::make_shared<WorkspaceRepository>(db_);
    Add("db-active", "document-db-v1", "active");
    Add("legacy", "legacy-files", "active");
    Add("acme-project", "document-db-v1", "active", "acme");
    Add("no-dir", "document-db-v1", "active", "", "");
    services_ = NewProjectServices(workspace_, registry_, Error());
  }

  // Drops the services and the registry before closing the database they work on. db_ is still
  // null when SetUp stopped at a failed CreateSchemaDB, because TearDown runs after a fatal
  // failure in SetUp too.
  void TearDown() override {
    services_.reset();
    registry_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // Leaving dir out gives the project a directory under the workspace, while an explicit empty
  // string stores a row without one: "no-dir" is registered with project_dir "". A failed
  // assertion in here returns from Add alone, so SetUp carries on with its next step.
  void Add(const std::string& id, const std::string& storage_mode, const std::string& status,
           const std::string& owner = "", std::optional<std::string> dir = std::nullopt) {
    WorkspaceProjectModel row;
    row.id = id;
    row.name = id;
    row.owner_account_id = owner;
    row.storage_mode = storage_mode;
    row.status = status;
    row.project_dir = dir.value_or(workspace_ + "/projects/" + id);
    row.relative_dir = "projects/" + id;
    PLUVO_ASSERT_OK(registry_->UpsertProject(ctx_, row));
  }

  Context ctx_;
  // Declared before db_ and so destroyed after it: the directory outlives the fixture's handle on
  // the database file inside it.
  sqldb::testing::TempDir dir_;
  std::string workspace_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<WorkspaceRepository> registry_;
  std::shared_ptr<ProjectServices> services_;
};

TEST_F(ProjectServicesTest, MissingRegistryOrInitialisationErrorComesFirst) {
  auto no_registry = NewProjectServices(workspace_, nullptr, Error());
  EXPECT_EQ(no_registry->InitErr().Message(), "workspace repository is nil");
  EXPECT_EQ(no_registry->ProjectDir(ctx_, "db-active").error().Message(),
            "workspace repository is nil");
  // An empty id passes EnsureProjectRecord on working services, so getting the error here shows
  // that the initialisation error is tested before the id.
  EXPECT_EQ(no_registry->EnsureProjectRecord(ctx_, "").Message(), "workspace repository is nil");
  EXPECT_EQ(no_registry->Lifecycle().ListProjects(ctx_).error().Message(),
            "workspace repository is nil");

  // The registry is present this time, so the error must be the given one, and it must come back
  // from the directory lookup, the brief, the configuration and an account copy alike.
  const Error given("database upgrade failed");
  auto failed = NewProjectServices(workspace_, registry_, given);
  EXPECT_TRUE(failed->InitErr().SameAs(given));
  for (const std::string id : {"", "db-active"}) {
    EXPECT_TRUE(Is(failed->ProjectDir(ctx_, id).error(), given)) << id;
    EXPECT_TRUE(Is(failed->EnsureProjectRecord(ctx_, id), given)) << id;
  }
  EXPECT_TRUE(Is(failed->Brief().LoadProjectBrief(ctx_, "db-active").error(), given));
  EXPECT_TRUE(Is(failed->Config().LoadProjectConfig(ctx_, "db-active").error(), given));
  EXPECT_TRUE(Is(failed->ForAccount("acme")->InitErr(), given));
}

TEST_F(ProjectServicesTest, ProjectDirectoriesForTheChatJournals) {
  // A single blank cleans to an empty id, which stands for the workspace itself and needs no
  // registry row. The padded " db-active " below is cleaned to the registered id before the
  // lookup.
  Result<std::string> global = services_->ProjectDir(ctx_, " ");
  PLUVO_ASSERT_OK(global);
  EXPECT_EQ(*global, workspace_);
  Result<std::string> dir = services_->ProjectDir(ctx_, " db-active ");
  PLUVO_ASSERT_OK(dir);
  EXPECT_EQ(*dir, workspace_ + "/projects/db-active");
  EXPECT_EQ(services_->ProjectDir(ctx_, "ghost").error().Message(),
            "project ghost is not registered with projectDir");
  // Unlike "ghost", this project has a row; its empty directory leads to the same message.
  EXPECT_EQ(services_->ProjectDir(ctx_, "no-dir").error().Message(),
            "project no-dir is not registered with projectDir");

  PLUVO_EXPECT_OK(services_->EnsureProjectRecord(ctx_, ""));
  PLUVO_EXPECT_OK(services_->EnsureProjectRecord(ctx_, "legacy"));
  // The message carries the cleaned id, the one that was looked up: "gh ost" becomes "gh-ost".
  EXPECT_EQ(services_->EnsureProjectRecord(ctx_, "gh ost").Message(),
            "project gh-ost is not registered; create it with projectDir first");
}

TEST_F(ProjectServicesTest, RegistryFailureIsNotTakenForAnUnknownProject) {
  // Without the table each lookup fails with an error other than record-not-found. The prefixes
  // checked below belong to the failure branches, so a broken database is not reported as an
  // unregistered project.
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "DROP TABLE projects").error());

  const std::string dir_error = services_->ProjectDir(ctx_, "db-active").error().Message();
  EXPECT_TRUE(strings::HasPrefix(dir_error, "reading project db-active: ")) << dir_error;
  const std::string ensure_error = services_->EnsureProjectRecord(ctx_, "db-active").Message();
  EXPECT_TRUE(strings::HasPrefix(ensure_error, "checking project db-active: ")) << ensure_error;
}

TEST_F(ProjectServicesTest, AccountCopySeesOnlyTheAccountsProjects) {
  std::shared_ptr<const ProjectServices> acme = services_->ForAccount(" acme ");
  std::shared_ptr<const ProjectServices> other = services_->ForAccount("other");

  EXPECT_EQ(acme->account_id(), "acme");
  EXPECT_EQ(acme->Lifecycle().account_id(), "acme");
  EXPECT_EQ(acme->ProjectCore()->account_id(), "acme");
  // Compares addresses, not values: the copy has to use the very same lock object, or its
  // operations would not exclude those of the unbound services.
  EXPECT_EQ(&acme->Lifecycle().lock(), &services_->Lifecycle().lock());
  EXPECT_EQ(acme->Dir(), services_->Dir());

  PLUVO_EXPECT_OK(acme->ProjectDir(ctx_, "acme-project"));
  EXPECT_FALSE(other->ProjectDir(ctx_, "acme-project").ok());
  // A project without owner belongs to no account.
  EXPECT_FALSE(acme->ProjectDir(ctx_, "db-active").ok());

  // The registry holds four projects, and one of them has the owner "acme", so a list of exactly
  // one shows that the rows without owner are left out as well.
  auto listed = acme->Lifecycle().ListProjects(ctx_);
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->projects.size(), 1u);
  EXPECT_EQ(listed->projects[0].id, "acme-project");
  auto page = other->Metadata().ListProjectMetadata(ctx_, {});
  PLUVO_ASSERT_OK(page);
  EXPECT_TRUE(page->items.empty());
  auto mine = acme->Metadata().GetProjectMetadata(ctx_, "acme-project");
  PLUVO_EXPECT_OK(mine);
  // Another account's project is reported as not found, the same error kind as for an absent
  // project, so the answer does not reveal that the id exists.
  EXPECT_TRUE(
      Is(other->Metadata().GetProjectMetadata(ctx_, "acme-project").error(), ErrProjectNotFound));
}

TEST_F(ProjectServicesTest, HistorySuspenderReachesEveryCopy) {
  std::vector<std::string> suspended;
  // Made before the suspender is set. If copies took over the suspender by value at this point,
  // "acme-project" would be missing from the list at the end.
  std::shared_ptr<const ProjectServices> before = services_->ForAccount("acme");
  services_->SetProjectHistorySuspender([&suspended](std::string_view id) -> Result<ReleaseFunc> {
    suspended.push_back(std::string(id));
    return ReleaseFunc([] {});
  });

  auto change = before->Lifecycle().DeleteProject(ctx_, "acme-project");
  PLUVO_ASSERT_OK(change);
  auto unbound = services_->Lifecycle().DeleteProject(ctx_, "db-active");
  PLUVO_ASSERT_OK(unbound);

  // The order follows the two deletions: first through the account copy, then through the unbound
  // services. An equal vector also rules out a second call for either project.
  EXPECT_EQ(suspended, (std::vector<std::string>{"acme-project", "db-active"}));
}

}  // namespace
}  // namespace pluvo::service::projects
