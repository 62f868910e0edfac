/*
 * Runs the document service against a temporary schema database and checks which projects accept
 * writes, what a service answers when it starts with an error or lacks a repository, and what an
 * account copy can reach. The fixture seeds projects that differ in storage mode, status and
 * owner, then builds repositories and services over one shared database handle. The guard cases
 * put each wanted outcome through a single checker. The other tests mostly build further services
 * from the fixture's required repositories, with pieces removed or an error passed in.
 */
#include "services/server/internal/service/documents/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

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
    // The three db- rows differ only in status and the legacy row only in storage mode, so a
    // different guard answer can be traced to that one field.
    Add("db-active", "document-db-v1", "active");
    Add("db-archived", "document-db-v1", "archived");
    Add("db-trashed", "document-db-v1", "trashed");
    Add("legacy", "legacy-files", "active");
    Add("acme-project", "document-db-v1", "active", "acme");
    // An empty string is not nullopt, so value_or in Add keeps it and this row gets an empty
    // project_dir.
    Add("no-dir", "document-db-v1", "active", "", "");
    projects_ = projects::NewProjectServices(workspace_, registry_, Error());
    Repositories repos = Required();
    // The contents repository is what lets RequireWorkflowWritable pass for an active database
    // project; the service initialises without it.
    repos.contents = std::make_shared<repository::documents::DocumentContentRepository>(db_);
    repos.project_assets = std::make_shared<repository::media::ProjectAssetRepository>(db_);
    service_ = NewService(workspace_, repos, nullptr, Error(), projects_);
  }

  // Only the repositories the service cannot be built without.
  Repositories Required() const {
    // Members not named here stay null. The result is returned by value, so a test can clear or
    // add members without touching service_.
    return {
        .workspace = registry_,
        .sections = std::make_shared<repository::documents::DocumentSectionRepository>(db_),
        .versions = std::make_shared<repository::documents::DocumentSectionVersionRepository>(db_),
        .relations = std::make_shared<repository::documents::DocumentRelationRepository>(db_)};
  }

  // The services and the registry are released before the database they use is closed. gtest calls
  // this even after a fatal failure in SetUp, when db_ may still be null.
  void TearDown() override {
    service_.reset();
    projects_.reset();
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
    // Without an explicit dir, "legacy" gets workspace_/projects/legacy. relative_dir follows the
    // ID whether or not dir is given.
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
  std::shared_ptr<projects::ProjectServices> projects_;
  std::shared_ptr<Service> service_;
};

// What a guard must answer.
enum class Want { kPass, kNotFound, kReadOnly, kDocumentsReadOnly };

// One row for GuardTest: writable is the answer wanted from RequireProjectWritable, workflow the
// one wanted from RequireWorkflowWritable for the same ID.
struct GuardCase {
  std::string name;
  std::string id;
  Want writable;
  Want workflow;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of GuardCase;
// otherwise failures print the raw bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// Errors are matched by identity or kind, and the message is printed only when a check fails, so
// rewording a message does not break these cases.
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

// DocumentServiceTest already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class GuardTest : public DocumentServiceTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTest, AnswersByStorageModeAndStatus) {
  const GuardCase& c = GetParam();
  {
    // Both guards report through ExpectAnswer, so the trace is what tells which one failed.
    SCOPED_TRACE("RequireProjectWritable");
    ExpectAnswer(service_->RequireProjectWritable(ctx_, c.id), c.writable);
  }
  {
    SCOPED_TRACE("RequireWorkflowWritable");
    ExpectAnswer(service_->RequireWorkflowWritable(ctx_, c.id), c.workflow);
  }
}

// Archived and trashed projects still pass the project guard and fail only the workflow guard,
// while legacy storage fails both. The name becomes part of the test name, as in
// Projects/GuardTest.AnswersByStorageModeAndStatus/BlankId, so it must be unique and free of
// spaces.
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
  auto without_contents = NewService(workspace_, Required(), nullptr, Error());
  // A missing contents repository is no initialisation error; it shows only when a workflow write
  // is requested for a real project.
  PLUVO_EXPECT_OK(without_contents->InitErr());
  EXPECT_TRUE(
      Is(without_contents->RequireWorkflowWritable(ctx_, "db-active"), ErrDocumentsReadOnly));
  PLUVO_EXPECT_OK(without_contents->RequireWorkflowWritable(ctx_, ""));
}

TEST_F(DocumentServiceTest, MissingRequiredRepositoryBecomesTheInitialisationError) {
  const struct {
    std::string name;
    // Lambdas without captures convert to this plain function pointer.
    void (*drop)(Repositories&);
    std::string want;
  } cases[] = {
      {"Workspace", [](Repositories& r) { r.workspace = nullptr; }, "workspace repository is nil"},
      {"Sections", [](Repositories& r) { r.sections = nullptr; },
       "document section repository is nil"},
      {"Versions", [](Repositories& r) { r.versions = nullptr; },
       "document section version repository is nil"},
      {"Relations", [](Repositories& r) { r.relations = nullptr; },
       "document relation repository is nil"},
      {"EarlierOneFirst",
       [](Repositories& r) {
         // Relations is cleared first, yet sections must be reported: the answer follows the order
         // of the checks, not the order of removal.
         r.relations = nullptr;
         r.sections = nullptr;
       },
       "document section repository is nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repositories repos = Required();
    repos.contents = std::make_shared<repository::documents::DocumentContentRepository>(db_);
    c.drop(repos);
    EXPECT_EQ(CheckRepositories(repos).Message(), c.want);
    auto broken = NewService(workspace_, repos, nullptr, Error(), projects_);
    EXPECT_EQ(broken->InitErr().Message(), c.want);
    // Every entry point answers with it instead of failing later on the missing piece.
    EXPECT_EQ(broken->ForAccount("acme")->InitErr().Message(), c.want);
    EXPECT_EQ(broken->LoadWorkspaceState(ctx_, "db-active").error().Message(), c.want);
    EXPECT_EQ(broken->ProjectDir(ctx_, "db-active").error().Message(), c.want);
    // Without a workspace repository the guard answers that the store is unavailable instead of
    // giving the initialisation error, even for an empty ID that would otherwise pass.
    if (repos.workspace) {
      EXPECT_EQ(broken->RequireWorkflowWritable(ctx_, "db-active").Message(), c.want);
    } else {
      EXPECT_EQ(broken->RequireProjectWritable(ctx_, "").Message(), "project store is unavailable");
    }
  }
  PLUVO_EXPECT_OK(CheckRepositories(Required()));
}

TEST_F(DocumentServiceTest, GivenInitialisationErrorComesBeforeMissingRepositories) {
  const Error given("database upgrade failed");
  // The empty set would fail with its own message, so it proves that the given error wins.
  for (const Repositories& repos : {Required(), Repositories{}}) {
    auto failed = NewService(workspace_, repos, nullptr, given);
    EXPECT_TRUE(failed->InitErr().SameAs(given));
    EXPECT_TRUE(Is(failed->ForAccount("acme")->InitErr(), given));
    if (!repos.workspace) continue;
    // The empty ID passes on a working service; here the initialisation error must come before
    // that shortcut.
    for (const std::string id : {"", "db-active"}) {
      EXPECT_TRUE(Is(failed->RequireProjectWritable(ctx_, id), given)) << id;
      EXPECT_TRUE(Is(failed->RequireWorkflowWritable(ctx_, id), given)) << id;
    }
  }
}

TEST_F(DocumentServiceTest, AccountCopySeesOnlyTheAccountsProjects) {
  // The padded name shows that the account ID is trimmed.
  std::shared_ptr<const Service> acme = service_->ForAccount(" acme ");
  std::shared_ptr<const Service> other = service_->ForAccount("other");

  EXPECT_EQ(acme->account_id(), "acme");
  ASSERT_NE(acme->Projects(), nullptr);
  EXPECT_EQ(acme->Projects()->account_id(), "acme");
  EXPECT_EQ(service_->Projects(), projects_);
  // Addresses are compared because both must use the very same lock object; two separate locks
  // would not exclude each other.
  EXPECT_EQ(&acme->Projects()->Lifecycle().lock(), &projects_->Lifecycle().lock());
  EXPECT_EQ(acme->project_asset_repository(), nullptr);
  EXPECT_NE(service_->project_asset_repository(), nullptr);
  EXPECT_EQ(acme->content_repository(), service_->content_repository());

  PLUVO_EXPECT_OK(acme->RequireProjectWritable(ctx_, "acme-project"));
  // A foreign project gets the same not-found answer as an unknown ID, so the caller cannot tell
  // that it exists.
  EXPECT_TRUE(repository::IsRecordNotFound(other->RequireProjectWritable(ctx_, "acme-project")));
  // A project without owner belongs to no account.
  EXPECT_TRUE(repository::IsRecordNotFound(acme->RequireProjectWritable(ctx_, "db-active")));
  PLUVO_EXPECT_OK(acme->Projects()->ProjectDir(ctx_, "acme-project"));
  EXPECT_FALSE(other->Projects()->ProjectDir(ctx_, "acme-project").ok());
  // A copy of a service built without project services has none either.
  EXPECT_EQ(NewService(workspace_, Required(), nullptr, Error())->ForAccount("acme")->Projects(),
            nullptr);
}

// These are free functions taking a pointer, since calling a member function through a null
// pointer is undefined. No database is needed, hence no fixture.
TEST(DocumentServiceNilTest, NullServiceAnswers) {
  Context ctx;
  EXPECT_EQ(Dir(nullptr), "");
  EXPECT_EQ(InitErr(nullptr).Message(), "document service is nil");
  EXPECT_EQ(RequireProjectWritable(nullptr, ctx, "").Message(), "project store is unavailable");
}

}  // namespace
}  // namespace pluvo::service::documents
