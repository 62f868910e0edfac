#include "services/server/internal/service/documents/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/testing/schema_db.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::WorkspaceRepository;

class DocumentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = dir_.path() + "/workspace";
    auto db = repository::testing::CreateSchemaDB(ctx_, dir_.path() + "/app.db", "workspace");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    registry_ = std::make_shared<WorkspaceRepository>(db_);
    Add("db-active", "document-db-v1", "active");
    Add("db-archived", "document-db-v1", "archived");
    Add("db-trashed", "document-db-v1", "trashed");
    Add("legacy", "legacy-files", "active");
    Add("acme-project", "document-db-v1", "active", "acme");
    Add("no-dir", "document-db-v1", "active", "", "");
    service_ = NewService(workspace_, registry_, nullptr, Error());
    service_->SetDocumentContentRepository(
        std::make_shared<repository::documents::DocumentContentRepository>(db_));
  }

  void TearDown() override {
    service_.reset();
    registry_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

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
    Error err = registry_->UpsertProject(ctx_, row);
    PLUVO_ASSERT_OK(err);
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::string workspace_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<WorkspaceRepository> registry_;
  std::shared_ptr<Service> service_;
};

// What a guard must answer.
enum class Want { kPass, kNotFound, kReadOnly, kDocumentsReadOnly };

struct GuardCase {
  std::string name;
  std::string id;
  Want writable;
  Want workflow;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

void ExpectAnswer(const Error& err, Want want) {
  switch (want) {
    case Want::kPass:
      PLUVO_EXPECT_OK(err);
      break;
    case Want::kNotFound:
      EXPECT_TRUE(repository::IsRecordNotFound(err)) << err.Message();
      break;
    case Want::kReadOnly:
      EXPECT_TRUE(Is(err, domain::ErrLegacyProjectReadOnly)) << err.Message();
      break;
    case Want::kDocumentsReadOnly:
      EXPECT_TRUE(Is(err, ErrDocumentsReadOnly)) << err.Message();
      break;
  }
}

class GuardTest : public DocumentServiceTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTest, AnswersByStorageModeAndStatus) {
  const GuardCase& c = GetParam();
  {
    SCOPED_TRACE("RequireProjectWritable");
    ExpectAnswer(service_->RequireProjectWritable(ctx_, c.id), c.writable);
  }
  {
    SCOPED_TRACE("RequireWorkflowWritable");
    ExpectAnswer(service_->RequireWorkflowWritable(ctx_, c.id), c.workflow);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Projects, GuardTest,
    ::testing::Values(
        GuardCase{"BlankId", "  ", Want::kPass, Want::kPass},
        GuardCase{"DatabaseProject", "db-active", Want::kPass, Want::kPass},
        GuardCase{"ArchivedDatabaseProject", "db-archived", Want::kPass, Want::kReadOnly},
        GuardCase{"TrashedDatabaseProject", "db-trashed", Want::kPass, Want::kReadOnly},
        GuardCase{"LegacyProject", "legacy", Want::kReadOnly, Want::kReadOnly},
        GuardCase{"UnknownProject", "ghost", Want::kNotFound, Want::kNotFound}),
    [](const auto& info) { return info.param.name; });

TEST_F(DocumentServiceTest, WorkflowWritesNeedDocumentsInTheDatabase) {
  auto without_contents = NewService(workspace_, registry_, nullptr, Error());
  EXPECT_TRUE(
      Is(without_contents->RequireWorkflowWritable(ctx_, "db-active"), ErrDocumentsReadOnly));
  PLUVO_EXPECT_OK(without_contents->RequireWorkflowWritable(ctx_, ""));
}

TEST_F(DocumentServiceTest, MissingRegistryOrInitialisationErrorComesFirst) {
  auto no_registry = NewService(workspace_, nullptr, nullptr, Error());
  EXPECT_EQ(no_registry->InitErr().Message(), "workspace repository is nil");
  EXPECT_EQ(no_registry->RequireProjectWritable(ctx_, "").Message(),
            "project store is unavailable");
  EXPECT_EQ(no_registry->ProjectDir(ctx_, "db-active").error().Message(),
            "workspace repository is nil");
  EXPECT_EQ(no_registry->EnsureProjectRecord(ctx_, "").Message(), "workspace repository is nil");
  EXPECT_EQ(no_registry->Lifecycle().ListProjects(ctx_).error().Message(),
            "workspace repository is nil");

  const Error given("database upgrade failed");
  auto failed = NewService(workspace_, registry_, nullptr, given);
  EXPECT_TRUE(failed->InitErr().SameAs(given));
  for (const std::string id : {"", "db-active"}) {
    EXPECT_TRUE(Is(failed->RequireProjectWritable(ctx_, id), given)) << id;
    EXPECT_TRUE(Is(failed->RequireWorkflowWritable(ctx_, id), given)) << id;
    EXPECT_TRUE(Is(failed->ProjectDir(ctx_, id).error(), given)) << id;
    EXPECT_TRUE(Is(failed->EnsureProjectRecord(ctx_, id), given)) << id;
  }
  EXPECT_TRUE(Is(failed->Brief().LoadProjectBrief(ctx_, "db-active").error(), given));
  EXPECT_TRUE(Is(failed->Config().LoadProjectConfig(ctx_, "db-active").error(), given));
  EXPECT_TRUE(Is(failed->ForAccount("acme")->InitErr(), given));
}

TEST_F(DocumentServiceTest, ProjectDirectoriesForTheChatJournals) {
  Result<std::string> global = service_->ProjectDir(ctx_, " ");
  PLUVO_ASSERT_OK(global);
  EXPECT_EQ(*global, workspace_);
  Result<std::string> dir = service_->ProjectDir(ctx_, " db-active ");
  PLUVO_ASSERT_OK(dir);
  EXPECT_EQ(*dir, workspace_ + "/projects/db-active");
  EXPECT_EQ(service_->ProjectDir(ctx_, "ghost").error().Message(),
            "project ghost is not registered with projectDir");
  EXPECT_EQ(service_->ProjectDir(ctx_, "no-dir").error().Message(),
            "project no-dir is not registered with projectDir");

  PLUVO_EXPECT_OK(service_->EnsureProjectRecord(ctx_, ""));
  PLUVO_EXPECT_OK(service_->EnsureProjectRecord(ctx_, "legacy"));
  EXPECT_EQ(service_->EnsureProjectRecord(ctx_, "gh ost").Message(),
            "project gh-ost is not registered; create it with projectDir first");
}

TEST_F(DocumentServiceTest, RegistryFailureIsNotTakenForAnUnknownProject) {
  Error err = db_->Exec(ctx_, "DROP TABLE projects").error();
  PLUVO_ASSERT_OK(err);

  const std::string dir_error = service_->ProjectDir(ctx_, "db-active").error().Message();
  EXPECT_TRUE(strings::HasPrefix(dir_error, "reading project db-active: ")) << dir_error;
  const std::string ensure_error = service_->EnsureProjectRecord(ctx_, "db-active").Message();
  EXPECT_TRUE(strings::HasPrefix(ensure_error, "checking project db-active: ")) << ensure_error;
}

TEST_F(DocumentServiceTest, AccountCopySeesOnlyTheAccountsProjects) {
  service_->SetProjectAssetRepository(
      std::make_shared<repository::media::ProjectAssetRepository>(db_));
  std::shared_ptr<const Service> acme = service_->ForAccount(" acme ");
  std::shared_ptr<const Service> other = service_->ForAccount("other");

  EXPECT_EQ(acme->account_id(), "acme");
  EXPECT_EQ(acme->Lifecycle().account_id(), "acme");
  EXPECT_EQ(acme->ProjectCore()->account_id(), "acme");
  EXPECT_EQ(acme->project_asset_repository(), nullptr);
  EXPECT_NE(service_->project_asset_repository(), nullptr);
  EXPECT_EQ(acme->content_repository(), service_->content_repository());
  EXPECT_EQ(&acme->Lifecycle().lock(), &service_->Lifecycle().lock());

  PLUVO_EXPECT_OK(acme->RequireProjectWritable(ctx_, "acme-project"));
  EXPECT_TRUE(repository::IsRecordNotFound(other->RequireProjectWritable(ctx_, "acme-project")));
  // A project without owner belongs to no account.
  EXPECT_TRUE(repository::IsRecordNotFound(acme->RequireProjectWritable(ctx_, "db-active")));
  PLUVO_EXPECT_OK(acme->ProjectDir(ctx_, "acme-project"));
  EXPECT_FALSE(other->ProjectDir(ctx_, "acme-project").ok());

  auto listed = acme->Lifecycle().ListProjects(ctx_);
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->projects.size(), 1u);
  EXPECT_EQ(listed->projects[0].id, "acme-project");
  auto page = other->Metadata().ListProjectMetadata(ctx_, {});
  PLUVO_ASSERT_OK(page);
  EXPECT_TRUE(page->items.empty());
  auto mine = acme->Metadata().GetProjectMetadata(ctx_, "acme-project");
  PLUVO_EXPECT_OK(mine);
  EXPECT_FALSE(other->Metadata().GetProjectMetadata(ctx_, "acme-project").ok());
}

TEST_F(DocumentServiceTest, HistorySuspenderReachesEveryCopy) {
  std::vector<std::string> suspended;
  std::shared_ptr<const Service> before = service_->ForAccount("acme");
  service_->SetProjectHistorySuspender(
      [&suspended](std::string_view id) -> Result<projects::ReleaseFunc> {
        suspended.push_back(std::string(id));
        return projects::ReleaseFunc([] {});
      });

  auto change = before->Lifecycle().DeleteProject(ctx_, "acme-project");
  PLUVO_ASSERT_OK(change);
  auto unbound = service_->Lifecycle().DeleteProject(ctx_, "db-active");
  PLUVO_ASSERT_OK(unbound);

  EXPECT_EQ(suspended, (std::vector<std::string>{"acme-project", "db-active"}));
}

TEST(DocumentServiceNilTest, NullServiceAnswers) {
  Context ctx;
  EXPECT_EQ(Dir(nullptr), "");
  EXPECT_EQ(InitErr(nullptr).Message(), "document service is nil");
  EXPECT_EQ(RequireProjectWritable(nullptr, ctx, "").Message(), "project store is unavailable");
}

}  // namespace
}  // namespace pluvo::service::documents
