// Building the workspace state service: the repository check, a given initialisation
// error, pending deletions (another workspace's on a shared database too), the composition
// of the four services, session files and closing.
#include "services/server/internal/service/workspacestate/service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/repository/testing/schema_db.h"
#include "services/server/internal/service/projects/directory_move.h"
#include "services/server/internal/service/projects/lifecycle_records.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/workspacestate/test_support.h"

namespace pluvo::service::workspacestate {
namespace {

using repository::resources::WorkspaceRepositories;

// Adds the probes the start-up cases share. A case lays a directory on disk before it builds the
// service, then asks the registry about it; the order matters, because unregistered directories
// are looked for while NewService runs.
class WorkspaceStateServiceTest : public testing::WorkspaceStateTest {
 protected:
  // A directory recovery would register, to tell whether recovery ran.
  void LayRecoverableProject() {
    // No registry row is written for this directory, so a row for "found" later can only have come
    // from recovery.
    WriteText(ProjectsDir() + "/found/project.media.json",
              testing::Manifest("found", "Found", "2024-03-01T08:00:00Z"));
  }

  bool Registered(const std::string& id) {
    // Asks through the fixture's own repository, so the answer does not depend on how the service
    // under test was built or whether it failed.
    auto exists = repos_.workspace->ProjectExists(ctx_, id);
    PLUVO_EXPECT_OK(exists);
    // A failed lookup also gives false, but the expectation above has then already failed the
    // test, so a database error cannot pass for "not registered".
    return exists.ok() && *exists;
  }

  projects::Project CreateProject(Service& state, const std::string& id) {
    projects::CreateWorkspaceProjectRequest request;
    request.name = "夜市";
    auto project = state.Projects()->Lifecycle().CreateProject(ctx_, id, request);
    PLUVO_EXPECT_OK(project);
    // On failure the caller gets a project with an empty id and must check for it: a helper that
    // returns a value cannot use the ASSERT macros, which return without one.
    return project.ok() ? *project : projects::Project{};
  }
};

struct MissingRepositoryCase {
  std::string name;
  // Edits the test's copy of the repository bag; the fixture's stays whole.
  std::function<void(WorkspaceRepositories&)> drop;
  std::string want;  // empty: the service is healthy
};

// GoogleTest finds this overload by argument lookup and names the case in failure output; without
// it the struct would be printed as raw bytes.
void PrintTo(const MissingRepositoryCase& c, std::ostream* os) { *os << c.name; }

class MissingRepositoryTest : public WorkspaceStateServiceTest,
                              public ::testing::WithParamInterface<MissingRepositoryCase> {};

TEST_P(MissingRepositoryTest, FirstMissingRepositoryBecomesTheInitialisationError) {
  const MissingRepositoryCase& c = GetParam();
  LayRecoverableProject();
  // The bag holds shared pointers, so clearing one in this copy leaves repos_ complete for the
  // Registered checks below.
  WorkspaceRepositories repos = repos_;
  c.drop(repos);

  state_ = NewService(ctx_, workspace_, Error(), repos);

  // An empty text marks a bag that must pass the check. Registration happens inside NewService,
  // before it returns, so the row can be expected at once without AwaitRecovery.
  if (c.want.empty()) {
    PLUVO_EXPECT_OK(state_->InitErr());
    EXPECT_TRUE(Registered("found"));
    return;
  }
  // The check's error travels through Recover unwrapped, without the "recovering filesystem
  // projects" prefix, and Compose then hands the same error to the five services.
  EXPECT_EQ(state_->InitErr().Message(), c.want);
  EXPECT_EQ(state_->Projects()->InitErr().Message(), c.want);
  EXPECT_EQ(state_->Documents()->InitErr().Message(), c.want);
  EXPECT_EQ(state_->Chat()->InitErr().Message(), c.want);
  EXPECT_EQ(state_->Approvals()->InitErr().Message(), c.want);
  EXPECT_EQ(state_->Selections()->InitErr().Message(), c.want);
  // Where a registry was handed over, recovery could have written to it; the missing row shows
  // that the check stopped the start first. The two cases without a workspace repository skip
  // this.
  if (repos.workspace) {
    EXPECT_FALSE(Registered("found"));
  }
}

// The wanted texts follow the order of the check: workspace, sessions, approvals and selections
// first, then whatever documents::CheckRepositories reports about the document repositories.
INSTANTIATE_TEST_SUITE_P(
    Repositories, MissingRepositoryTest,
    ::testing::Values(
        MissingRepositoryCase{"Workspace", [](auto& r) { r.workspace = nullptr; },
                              "workspace repository is nil"},
        MissingRepositoryCase{"AgentSessions", [](auto& r) { r.agent_sessions = nullptr; },
                              "agent session repository is nil"},
        MissingRepositoryCase{"Approvals", [](auto& r) { r.approvals = nullptr; },
                              "document tool approval repository is nil"},
        MissingRepositoryCase{"Selections", [](auto& r) { r.selections = nullptr; },
                              "agent selection repository is nil"},
        MissingRepositoryCase{"DocumentSections", [](auto& r) { r.document_sections = nullptr; },
                              "document section repository is nil"},
        MissingRepositoryCase{"DocumentSectionVersions",
                              [](auto& r) { r.document_section_versions = nullptr; },
                              "document section version repository is nil"},
        MissingRepositoryCase{"DocumentRelations", [](auto& r) { r.document_relations = nullptr; },
                              "document relation repository is nil"},
        MissingRepositoryCase{"EarlierOneIsReportedFirst",
                              [](auto& r) {
                                // Two are missing at once. Selections are checked before the
                                // document repositories are looked at, so the selection text wins
                                // although the relations are dropped first here.
                                r.document_relations = nullptr;
                                r.selections = nullptr;
                              },
                              "agent selection repository is nil"},
        MissingRepositoryCase{"ContentsAndAssetsAreOptional",
                              [](auto& r) {
                                // With the empty wanted text this case takes the healthy branch,
                                // so recovery must also work without these two.
                                r.document_contents = nullptr;
                                r.project_assets = nullptr;
                              },
                              ""},
        MissingRepositoryCase{"EmptyBag", [](auto& r) { r = WorkspaceRepositories{}; },
                              "workspace repository is nil"}),
    [](const auto& info) { return info.param.name; });

// NewService skips Recover when it is given an error, so no clean-up thread is made either, yet
// Compose still runs and the service pointers can be used.
TEST_F(WorkspaceStateServiceTest, GivenInitialisationErrorSkipsEveryCheckAndRecovery) {
  LayRecoverableProject();
  const Error given("workspace database could not be opened");
  WorkspaceRepositories empty;

  // The full bag shows that recovery stays out even though it could run; the empty one shows that
  // the check stays out, since it would otherwise report "workspace repository is nil".
  for (const WorkspaceRepositories* repos : {&repos_, &empty}) {
    std::shared_ptr<Service> state = NewService(ctx_, workspace_, given, *repos);

    // The workspace must hand back the given error itself; for the services it is enough that Is
    // recognises it.
    EXPECT_TRUE(state->InitErr().SameAs(given)) << state->InitErr().Message();
    EXPECT_TRUE(Is(state->Projects()->InitErr(), given));
    EXPECT_TRUE(Is(state->Documents()->InitErr(), given));
    EXPECT_TRUE(Is(state->Chat()->InitErr(), given));
    EXPECT_TRUE(Is(state->Approvals()->InitErr(), given));
    EXPECT_TRUE(Is(state->Selections()->InitErr(), given));
    // Real calls must report the error too, not just the InitErr accessors.
    EXPECT_TRUE(Is(state->Projects()->Lifecycle().ListProjects(ctx_).error(), given));
    EXPECT_TRUE(Is(state->Projects()->Metadata().ListProjectMetadata(ctx_, {}).error(), given));
    PLUVO_EXPECT_OK(state->Close());
  }
  EXPECT_FALSE(Registered("found"));
  EXPECT_TRUE(logs_->Records().empty());
}

TEST_F(WorkspaceStateServiceTest, PendingDeletionsAreFinishedBeforeProjectsAreRecovered) {
  // Lies below this workspace's own trash root, the condition for a pending deletion to be carried
  // out; the next test uses a path outside it.
  const std::string trashed = workspace_ + "/.quorvel-pluvo/trash/projects/gone-1";
  WriteText(trashed + "/project.media.json",
            testing::Manifest("gone", "Gone", "2024-03-01T08:00:00Z"));
  // Writes the journal row by hand while the files still lie in the trash, which is how a
  // permanent deletion looks when its file removal never finished.
  Exec(
      "INSERT INTO project_deletions (project_id, trash_project_dir, created_at, storage_mode) "
      "VALUES ('gone', '" +
      trashed + "', " + repository::testing::kT + ", 'document-db-v1')");
  LayRecoverableProject();

  Service& state = Build();

  PLUVO_ASSERT_OK(state.InitErr());
  // Finishing means both halves: the files are gone, and so is the journal row that would make the
  // next start try again.
  EXPECT_FALSE(Exists(trashed));
  auto pending = repos_.workspace->PendingProjectDeletions(ctx_);
  PLUVO_ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_TRUE(Registered("found"));
}

TEST_F(WorkspaceStateServiceTest, UnfinishableDeletionFailsTheServiceWithoutRecovery) {
  const std::string outside = dir_.path() + "/outside/gone";
  WriteText(outside + "/keep.txt", "precious");
  Exec(
      "INSERT INTO project_deletions (project_id, trash_project_dir, created_at, storage_mode) "
      "VALUES ('gone', '" +
      outside + "', " + repository::testing::kT + ", 'document-db-v1')");
  LayRecoverableProject();

  Service& state = Build();

  // Recover returns the deletion error as it is and never reaches the scan for unregistered
  // directories, so "found" stays unknown below.
  EXPECT_EQ(state.InitErr().Message(), "refusing project deletion outside trash root");
  EXPECT_TRUE(Exists(outside + "/keep.txt"));
  EXPECT_FALSE(Registered("found"));
}

// Two workspaces started against one database, on both engines. They share its journal of
// permanent deletions, and each start finishes only its own workspace's.
class SharedDatabaseStartTest : public repository::projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be tested here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ::umask(022);
    repos_ = repository::resources::NewWorkspaceRepositories(db_);
    logs_ = std::make_shared<log::MemoryHandler>();
    previous_logger_ = log::Default();
    log::SetDefault(log::Logger(logs_));
  }

  void TearDown() override {
    // logs_ is set only once SetUp got past its guard. Otherwise previous_logger_ was never
    // filled, and restoring it would replace the real default logger.
    if (logs_) log::SetDefault(previous_logger_);
    // Lets go of the repositories before the base class takes down the database they were built
    // over.
    repos_ = {};
    RegistryDatabaseTest::TearDown();
  }

  // The workspace state of a laid-out directory over the shared database; the caller closes
  // it.
  std::shared_ptr<Service> Start(const std::string& dir) {
    Error err = workspacepaths::EnsureWorkspaceLayout(dir);
    PLUVO_EXPECT_OK(err);
    return NewService(ctx_, dir, Error(), repos_);
  }

  // Counts the rows of the whole shared table, whichever workspace they belong to.
  int64_t PendingDeletions() { return Count("SELECT COUNT(*) FROM project_deletions"); }

  WorkspaceRepositories repos_;
  std::shared_ptr<log::MemoryHandler> logs_;
  log::Logger previous_logger_;
};
INSTANTIATE_TEST_SUITE_P(Engines, SharedDatabaseStartTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

// Runs in three steps: the first workspace leaves a deletion half done, the second starts on the
// same database and must not touch it, then the first starts again and completes it.
TEST_P(SharedDatabaseStartTest, AnotherWorkspacesUnfinishedDeletionIsLeftForItToFinish) {
  const std::string first_dir = dir_.path() + "/first";
  const std::string second_dir = dir_.path() + "/second";
  std::string trashed;
  {
    std::shared_ptr<Service> first = Start(first_dir);
    PLUVO_ASSERT_OK(first->InitErr());
    const projects::LifecycleService lifecycle = first->Projects()->Lifecycle();
    projects::CreateWorkspaceProjectRequest request;
    request.name = "夜市";
    PLUVO_ASSERT_OK(lifecycle.CreateProject(ctx_, "gone", request));
    PLUVO_ASSERT_OK(lifecycle.DeleteProject(ctx_, "gone"));
    // Read now because the permanent deletion below removes the project's row, and the path with
    // it.
    trashed = repo_->GetProject(ctx_, "gone")->trash_project_dir;
    {
      // The rows go, the files stay: the deletion is left unfinished.
      projects::internal::ScopedDirectoryMoveHooksForTesting hooks(
          {.remove_all = [](const std::string&) { return EIO; }});
      // The EIO hook makes the file removal fail. It lasts only for this inner block, so the later
      // starts delete for real.
      ASSERT_FALSE(lifecycle.PermanentlyDeleteProject(ctx_, "gone").ok());
    }
    PLUVO_EXPECT_OK(first->Close());
  }
  ASSERT_TRUE(std::filesystem::exists(trashed)) << trashed;
  ASSERT_EQ(PendingDeletions(), 1);
  // A directory the second start registers once the deletions are dealt with.
  std::filesystem::create_directories(second_dir + "/projects/found");
  // The temporary stream is closed at the end of the statement, so the manifest is complete on
  // disk before the second start reads it.
  std::ofstream(second_dir + "/projects/found/project.media.json")
      << testing::Manifest("found", "Found");

  std::shared_ptr<Service> second = Start(second_dir);
  // Unlike a path that belongs to no workspace, another workspace's trash is skipped with a
  // warning and does not become the initialisation error.
  PLUVO_EXPECT_OK(second->InitErr());
  PLUVO_EXPECT_OK(second->Close());
  EXPECT_TRUE(std::filesystem::exists(trashed));
  EXPECT_EQ(PendingDeletions(), 1);
  EXPECT_TRUE(*repos_.workspace->ProjectExists(ctx_, "found"));
  std::optional<log::Record> warned =
      logs_->Find("skipping pending project deletion of another workspace");
  ASSERT_TRUE(warned);
  EXPECT_EQ(log::MemoryHandler::AttrText(*warned, "project_id"), "gone");
  EXPECT_EQ(log::MemoryHandler::AttrText(*warned, "trash_project_dir"), trashed);
  // Names the workspace that owns the deletion, not the one that is starting.
  EXPECT_EQ(log::MemoryHandler::AttrText(*warned, "workspace"), first_dir);

  std::shared_ptr<Service> again = Start(first_dir);
  PLUVO_EXPECT_OK(again->InitErr());
  PLUVO_EXPECT_OK(again->Close());
  EXPECT_FALSE(std::filesystem::exists(trashed));
  EXPECT_EQ(PendingDeletions(), 0);
}

TEST_F(WorkspaceStateServiceTest, DirectoryIsResolvedAndRepositoryHandedOn) {
  // Resolves step by step: "/." drops out, then "projects/.." cancels itself, which leaves
  // workspace_. The services must get the resolved form, not the text passed in.
  state_ = NewService(ctx_, workspace_ + "/./projects/..", Error(), repos_);

  EXPECT_EQ(state_->Dir(), workspace_);
  EXPECT_EQ(state_->Projects()->Dir(), workspace_);
  EXPECT_EQ(state_->Documents()->Dir(), workspace_);
  EXPECT_EQ(state_->Chat()->Dir(), workspace_);
  EXPECT_EQ(state_->AgentSessionRepository(), repos_.agent_sessions);
  EXPECT_EQ(state_->Chat()->session_repository(), repos_.agent_sessions);
  EXPECT_EQ(state_->Approvals()->repository(), repos_.approvals);
  EXPECT_EQ(state_->Selections()->repository(), repos_.selections);
  const auto& docs = *state_->Documents();
  // These fields pass through DocumentRepositories, which renames them (document_section_versions
  // becomes versions, for example), so a mix-up in that mapping would show here.
  EXPECT_EQ(docs.workspace_repository(), repos_.workspace);
  EXPECT_EQ(docs.section_repository(), repos_.document_sections);
  EXPECT_EQ(docs.section_version_repository(), repos_.document_section_versions);
  EXPECT_EQ(docs.content_repository(), repos_.document_contents);
  EXPECT_EQ(docs.relation_repository(), repos_.document_relations);
  EXPECT_EQ(docs.project_asset_repository(), repos_.project_assets);
  EXPECT_EQ(docs.approval_gate(), state_->Approvals());
  // The document service gets the project services the workspace state owns.
  EXPECT_EQ(docs.Projects(), state_->Projects());
  EXPECT_EQ(state_->Projects()->workspace_repository(), repos_.workspace);
}

TEST_F(WorkspaceStateServiceTest, ProjectMovesWaitForTheChatJournalGate) {
  Service& state = Build();
  PLUVO_ASSERT_OK(state.InitErr());
  const projects::Project project = CreateProject(state, "demo");
  ASSERT_FALSE(project.id.empty());

  // The result holds a function that resumes the project's journals. Until it is called, the
  // lifecycle has to wait, through the history suspender that Compose installs on the project
  // services.
  auto suspended = state.Chat()->SuspendProject("demo");
  PLUVO_ASSERT_OK(suspended);
  // The explicit async policy matters: a deferred task would not start before get, and wait_for
  // would answer deferred instead of timeout.
  std::future<Result<projects::ProjectChange>> trash = std::async(std::launch::async, [&] {
    return state.Projects()->Lifecycle().DeleteProject(ctx_, "demo");
  });
  EXPECT_EQ(trash.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the lifecycle moved the project while its chat journals were suspended";
  (*suspended)();
  // Comes after the resume call on purpose, since waiting for the deletion while the journals are
  // still suspended would never end.
  Result<projects::ProjectChange> change = trash.get();
  PLUVO_ASSERT_OK(change);
  EXPECT_TRUE(change->changed);
  EXPECT_EQ(change->project.status, "trashed");
}

TEST_F(WorkspaceStateServiceTest, DeletesSessionFilesBelowTheRegisteredProjectDirectory) {
  Service& state = Build();
  PLUVO_ASSERT_OK(state.InitErr());
  ASSERT_FALSE(CreateProject(state, "demo").id.empty());
  Result<std::string> dir = state.Projects()->ProjectDir(ctx_, "demo");
  PLUVO_ASSERT_OK(dir);
  const std::string sessions = *dir + "/.quorvel-pluvo/agent-sessions";
  // Session s-1 has both a journal file and a directory, and both must go; s-2 is there to show
  // that a neighbour is left alone.
  WriteText(sessions + "/s-1.jsonl", "{}\n");
  WriteText(sessions + "/s-1/work/a.txt", "a");
  WriteText(sessions + "/s-2.jsonl", "{}\n");

  PLUVO_EXPECT_OK(state.DeleteAgentSessionFiles(ctx_, "demo", "s-1"));

  EXPECT_FALSE(Exists(sessions + "/s-1.jsonl"));
  EXPECT_FALSE(Exists(sessions + "/s-1"));
  EXPECT_TRUE(Exists(sessions + "/s-2.jsonl"));
  // An unregistered project is an error here, whereas a workspace without a chat service reports
  // none.
  EXPECT_EQ(state.DeleteAgentSessionFiles(ctx_, "ghost", "s-1").Message(),
            "project ghost is not registered with projectDir");
}

// Records the order in which the workspace closes its services.
class RecordingChat : public chat::Service {
 public:
  RecordingChat(std::vector<std::string>* order, Error result)
      : chat::Service("/tmp", nullptr, nullptr, Error()), order_(order), result_(result) {}
  // Does not call the base Close, so the given result is exactly what the workspace sees.
  Error Close() override {
    order_->push_back("chat");
    return result_;
  }

 private:
  // Not owned, and shared by both recorders so that one list shows their relative order; it must
  // outlive them.
  std::vector<std::string>* order_;
  Error result_;
};

class RecordingDocuments : public documents::Service {
 public:
  RecordingDocuments(std::vector<std::string>* order, Error result)
      : documents::Service("/tmp", {}, nullptr, Error()), order_(order), result_(result) {}
  Error Close() override {
    order_->push_back("documents");
    return result_;
  }

 private:
  std::vector<std::string>* order_;
  Error result_;
};

TEST(WorkspaceStateCloseTest, ClosesChatBeforeDocumentsAndJoinsBothErrors) {
  std::vector<std::string> order;
  Components components;
  // Chat fails first on purpose: if Close stopped at the first error, "documents" would be missing
  // from the order.
  components.chat = std::make_shared<RecordingChat>(&order, Error("journal flush failed"));
  components.documents = std::make_shared<RecordingDocuments>(&order, Error("documents busy"));
  Service state("/tmp/ws", Error(), nullptr, components);

  Error err = state.Close();

  EXPECT_EQ(order, (std::vector<std::string>{"chat", "documents"}));
  // Join keeps the order in which the errors were pushed and puts each message on its own line.
  EXPECT_EQ(err.Message(), "journal flush failed\ndocuments busy");
}

TEST(WorkspaceStateCloseTest, MissingServicesCloseWithoutError) {
  // With null components and no recovery, Close has nothing to stop or close and joins an empty
  // list, which is no error.
  PLUVO_EXPECT_OK(Service("/tmp/ws", Error(), nullptr, Components{}).Close());
  std::vector<std::string> order;
  Components only_documents;
  only_documents.documents = std::make_shared<RecordingDocuments>(&order, Error());
  PLUVO_EXPECT_OK(Service("/tmp/ws", Error(), nullptr, only_documents).Close());
  EXPECT_EQ(order, (std::vector<std::string>{"documents"}));
}

TEST(WorkspaceStateNilTest, NullServiceAnswersWithoutCrashing) {
  Context ctx;
  EXPECT_EQ(Dir(nullptr), "");
  EXPECT_EQ(InitErr(nullptr).Message(), "workspace state service is nil");
  EXPECT_EQ(AgentSessionRepository(nullptr), nullptr);
  PLUVO_EXPECT_OK(DeleteAgentSessionFiles(nullptr, ctx, "demo", "s-1"));
  PLUVO_EXPECT_OK(Close(nullptr));
  // A service without a chat service has no session files to delete.
  Service no_chat("/tmp/ws", Error(), nullptr, Components{});
  // The pointer is valid this time, so the call reaches the member function, which returns at its
  // missing chat service before it looks at the ids; hence the empty session id does not matter.
  PLUVO_EXPECT_OK(DeleteAgentSessionFiles(&no_chat, ctx, "demo", ""));
}

}  // namespace
}  // namespace pluvo::service::workspacestate
