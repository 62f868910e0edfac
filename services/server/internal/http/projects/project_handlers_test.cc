// The answers of the project handlers for every kind of store outcome, over real HTTP
// with fake stores: the error rules in their order, the directory warning, the 404 of
// an operation that changed nothing, creation's id and projectDir rules, the metadata
// card's not-found answer, the per-request account binding and the closed transfers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/projects/project_briefs.h"
#include "services/server/internal/http/projects/project_configs.h"
#include "services/server/internal/http/projects/project_errors.h"
#include "services/server/internal/http/projects/project_transfers.h"
#include "services/server/internal/http/projects/projects.h"
#include "services/server/internal/http/projects/routes.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/project_workspace.h"

namespace pluvo::http::projects {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::LogCapture;
using nlohmann::json;
namespace sp = service::projects;

// What the fake answers and what it was asked, shared by its account-bound copies.
struct FakeState {
  // Guards the other fields: handlers run on the server's side while the test's thread changes the
  // outcome and reads the calls.
  std::mutex mu;
  // A default Error means success, so storing Error() clears an earlier failure.
  Error error;             // every operation fails with it when set
  // False makes the fake return an empty ProjectChange, which the handlers answer with 404.
  bool changed = true;     // the flag of every ProjectChange
  bool with_dirs = false;  // records carry server directories, as the real store's do
  // Entries read op(argument), with @account appended for a bound store, in the order the calls
  // arrive.
  std::vector<std::string> calls;
};

// The directories a record of the real store carries, all below this workspace.
constexpr char kWorkspaceDir[] = "/srv/ws";

// The paths are derived from p.id, so the id must be set before this is called. For p1 the project
// directory becomes /srv/ws/projects/p1 and the relative one projects/p1.
void FillDirs(sp::Project& p) {
  p.project_dir = std::string(kWorkspaceDir) + "/projects/" + p.id;
  p.relative_dir = "projects/" + p.id;
  p.original_project_dir = std::string(kWorkspaceDir) + "/projects/" + p.id;
  p.trash_project_dir = std::string(kWorkspaceDir) + "/.quorvel-pluvo/trash/projects/" + p.id;
}

// Notes the call, with the account of a bound store, and answers the failure set.
Error RecordCall(FakeState& state, const std::string& account, std::string_view op,
                 std::string_view arg) {
  // The entry is added before the failure is returned, so a call that fails still shows up in the
  // list. The lock is taken here, so a caller must not already hold it.
  std::lock_guard hold(state.mu);
  std::string call = std::string(op) + "(" + std::string(arg) + ")";
  if (!account.empty()) call += "@" + account;
  state.calls.push_back(call);
  return state.error;
}

// Stands in for the real lifecycle store. An operation first records itself and leaves early with
// the configured failure, and only then builds its result from the flags in the shared state.
class FakeProjectStore final : public ProjectLifecycleStore {
 public:
  explicit FakeProjectStore(std::shared_ptr<FakeState> state, std::string account = "")
      : state_(std::move(state)), account_(std::move(account)) {}

  Result<sp::ProjectChange> ArchiveProject(const Context&, std::string_view id) const override {
    return Change("archive", id);
  }
  Result<sp::Project> CreateProject(const Context&, std::string_view id,
                                    const sp::CreateWorkspaceProjectRequest& r) const override {
    // The id and the name are joined by a space, so an empty id leaves a leading space in the
    // record: create( 夜市).
    PLUVO_TRY(Record("create", std::string(id) + " " + r.name));
    sp::Project p{.id = std::string(id), .name = r.name};
    if (WithDirs()) FillDirs(p);
    return p;
  }
  Result<sp::ProjectChange> DeleteProject(const Context&, std::string_view id) const override {
    return Change("delete", id);
  }
  Result<sp::ProjectList> ListProjects(const Context&) const override {
    PLUVO_TRY(Record("list", ""));
    return List();
  }
  Result<sp::ProjectList> ListProjectsByStatus(const Context&,
                                               std::string_view status) const override {
    PLUVO_TRY(Record("list-by-status", status));
    return List();
  }
  Result<sp::ProjectChange> PermanentlyDeleteProject(const Context&,
                                                     std::string_view id) const override {
    return Change("permanent", id);
  }
  Result<sp::ProjectChange> RestoreProject(const Context&, std::string_view id) const override {
    return Change("restore", id);
  }
  Result<sp::ProjectChange> UpdateProject(
      const Context&, std::string_view id,
      const sp::UpdateWorkspaceProjectRequest& r) const override {
    PLUVO_TRY(Record("update", std::string(id) + " " + r.name));
    return Outcome(id);
  }
  // The bound copy shares the state pointer, so its calls land in the same list and failures set
  // by the test reach it too. Only the account differs, and it marks the entries.
  std::shared_ptr<ProjectLifecycleStore> StoreForAccount(std::string_view account) const override {
    return std::make_shared<FakeProjectStore>(state_, std::string(account));
  }

 private:
  Error Record(std::string_view op, std::string_view arg) const {
    return RecordCall(*state_, account_, op, arg);
  }
  // Common path of the operations that take nothing but an id. Record releases the mutex before
  // Outcome takes it again; holding it across both would lock a non-recursive mutex twice.
  Result<sp::ProjectChange> Change(std::string_view op, std::string_view id) const {
    PLUVO_TRY(Record(op, id));
    return Outcome(id);
  }
  // The status is "trashed" whatever the operation was, so a test can tell that the handler passes
  // on the store's project, but not that an operation sets the right status.
  sp::ProjectChange Outcome(std::string_view id) const {
    std::lock_guard hold(state_->mu);
    if (!state_->changed) return {};
    sp::Project p{.id = std::string(id), .name = "夜市", .status = "trashed"};
    if (state_->with_dirs) FillDirs(p);
    return {p, true};
  }
  bool WithDirs() const {
    // Read under the lock and returned as a copy, so callers can go on to build their records
    // without holding the mutex.
    std::lock_guard hold(state_->mu);
    return state_->with_dirs;
  }
  sp::ProjectList List() const {
    // Without directories the list is empty, and the listing test relies on that when it expects
    // an empty projects array. With them it holds the single project p1, so that the web and
    // desktop answers have paths to show or leave out.
    if (!WithDirs()) return {};
    sp::ProjectList list{.workspace_dir = kWorkspaceDir,
                         .database_path = std::string(kWorkspaceDir) + "/.quorvel-pluvo/db/app.db",
                         .projects = {sp::Project{.id = "p1", .name = "夜市"}}};
    FillDirs(list.projects[0]);
    return list;
  }

  std::shared_ptr<FakeState> state_;
  std::string account_;
};

// Records through RecordCall like the lifecycle fake, so account binding and failures work the
// same way. The fixed version "v1" lets a test see that the answer came from here.
class FakeMetadataStore final : public ProjectMetadataStore {
 public:
  explicit FakeMetadataStore(std::shared_ptr<FakeState> state, std::string account = "")
      : state_(std::move(state)), account_(std::move(account)) {}

  Result<sp::ProjectSummary> GetProjectMetadata(const Context&,
                                                std::string_view id) const override {
    PLUVO_TRY(RecordCall(*state_, account_, "metadata", id));
    return sp::ProjectSummary{.id = std::string(id), .version = "v1"};
  }
  std::shared_ptr<ProjectMetadataStore> StoreForAccount(std::string_view account) const override {
    return std::make_shared<FakeMetadataStore>(state_, std::string(account));
  }

 private:
  std::shared_ptr<FakeState> state_;
  std::string account_;
};

// Shares the call list with the other fakes, which lets a test compare the order of saves and
// publishes. Binding to an account keeps the state but drops the account, so the entries of this
// fake carry no @ suffix.
class FakeBriefStore final : public ProjectBriefStore {
 public:
  explicit FakeBriefStore(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  Result<sp::ProjectBrief> LoadProjectBrief(const Context&, std::string_view) const override {
    // Loading gives an empty brief and leaves no entry in the call list.
    return sp::ProjectBrief{};
  }
  Result<sp::ProjectBrief> SaveProjectBrief(const Context&, std::string_view id,
                                            const sp::ProjectBrief& brief,
                                            const sp::ProjectBriefUpdateMask&) const override {
    std::lock_guard hold(state_->mu);
    // Recorded before the failure is checked: a refused save appears as save-brief(p1) with no
    // publish(p1) after it.
    state_->calls.push_back("save-brief(" + std::string(id) + ")");
    if (state_->error) return state_->error;
    // The values come back as given and the mask is ignored, so merging with an earlier brief is
    // outside what this fake can show.
    return brief;
  }
  std::shared_ptr<ProjectBriefStore> StoreForAccount(std::string_view) const override {
    return std::make_shared<FakeBriefStore>(state_);
  }

 private:
  std::shared_ptr<FakeState> state_;
};

// Loads and saves are both recorded, and both return the configured failure. The configuration
// returned carries just the project id, which is enough for tests of the error answers.
class FakeConfigStore final : public ProjectConfigStore {
 public:
  explicit FakeConfigStore(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  Result<sp::ProjectConfig> LoadProjectConfig(const Context&, std::string_view id) const override {
    std::lock_guard hold(state_->mu);
    state_->calls.push_back("load-config(" + std::string(id) + ")");
    if (state_->error) return state_->error;
    return sp::ProjectConfig{.project_id = std::string(id)};
  }
  Result<sp::ProjectConfigMutationResult> SaveProjectConfigPatchInput(
      const Context&, std::string_view id, const sp::ProjectConfigPatchInput&) const override {
    std::lock_guard hold(state_->mu);
    state_->calls.push_back("save-config(" + std::string(id) + ")");
    if (state_->error) return state_->error;
    // The true is the flag that tells the client whether the save changed the configuration.
    return sp::ProjectConfigMutationResult{sp::ProjectConfig{.project_id = std::string(id)}, true};
  }
  std::shared_ptr<ProjectConfigStore> StoreForAccount(std::string_view) const override {
    return std::make_shared<FakeConfigStore>(state_);
  }

 private:
  std::shared_ptr<FakeState> state_;
};

// The handlers on the paths they are served at, behind a request id and an account taken
// from a test header (the web account check's job in the real router).
class ProjectHandlersTest : public ::testing::Test {
 protected:
  // Builds the handlers, the router, a listening server and a client for it. A second call within
  // a test replaces server and client but keeps state_, so recorded calls and a configured failure
  // carry over. A null new_id means that creation has no id generator, and a null store selects
  // the fake.
  void Serve(IDGenerator new_id = nullptr, std::shared_ptr<ProjectLifecycleStore> store = nullptr,
             bool web_target = false) {
    if (!store) store = std::make_shared<FakeProjectStore>(state_);
    const Projects desktop =
        NewProjects(store, std::make_shared<FakeMetadataStore>(state_), std::move(new_id));
    // WithoutServerPaths gives the variant that leaves directories out. Just the project handlers
    // have such a variant here; the other groups are the same for both targets.
    const Projects p = web_target ? desktop.WithoutServerPaths() : desktop;
    const ProjectTransfers t = NewProjectTransfers();
    const ProjectConfigs c = NewProjectConfigs(std::make_shared<FakeConfigStore>(state_));
    // The publish callback writes into the same list as the stores, so a single comparison checks
    // both that a brief was announced and that this came after its save.
    const ProjectBriefs b =
        NewProjectBriefs(std::make_shared<FakeBriefStore>(state_),
                         [this](std::string_view id, const sp::ProjectBrief&) {
                           std::lock_guard hold(state_->mu);
                           state_->calls.push_back("publish(" + std::string(id) + ")");
                         });
    httpserver::Router router;
    // The fixed request id is what the directory warning is later checked against. The account
    // enters the context only when the header is present, so a plain Send reaches the unbound
    // store. Without the call to next() the request would not go on to its route.
    router.Use([](Request& req, ResponseWriter&, const httpserver::Next& next) {
      req.Set(response::kRequestIDKey, std::string("req-7"));
      std::string account = req.Header().Get("X-Test-Account");
      if (!account.empty()) req.SetContext(domain::WithAccount(req.Context(), account));
      next();
    });
    routes::Handlers handlers;
    handlers.feature_routes = {Routes(p), Routes(c), Routes(b), Routes(t)};
    routes::Register(router, handlers);
    // Registration problems are read from the router here, before the server starts, so that a bad
    // route does not show up later as a puzzling 404.
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    // The port comes from the running server, so the client has to be created after it.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  httplib::Result Send(const std::string& method, const std::string& path,
                       const std::string& body = "{}", httplib::Headers headers = {}) {
    // A GET ignores the body argument. Any method not named here is sent as a DELETE, so a
    // misspelled method in a test table would go out as one.
    if (method == "GET") return client_->Get(path, headers);
    if (method == "POST") return client_->Post(path, headers, body, "application/json");
    if (method == "PUT") return client_->Put(path, headers, body, "application/json");
    if (method == "PATCH") return client_->Patch(path, headers, body, "application/json");
    return client_->Delete(path, headers, body, "application/json");
  }

  void Fails(Error err) {
    std::lock_guard hold(state_->mu);
    // The failure stays in force for later requests until the next call; Fails(Error()) turns it
    // off.
    state_->error = std::move(err);
  }
  std::vector<std::string> Calls() {
    std::lock_guard hold(state_->mu);
    // Returns a copy made under the lock, so the caller can compare it while the server is still
    // running.
    return state_->calls;
  }

  // Declared before the server and the client, so it is destroyed after them: the handlers and the
  // publish callback use this state while the server exists.
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

struct Answer {
  int status;
  std::string reason;  // "" when the answer carries none
  std::string message;
};

// Checks the whole failure envelope: the body's code must equal the HTTP status, data must be null
// and params must be absent. A missing reason is read as "", which is how an Answer states that it
// expects none.
void ExpectAnswer(const httplib::Result& res, const Answer& want, const std::string& what) {
  // A failed connection yields a result without a response, and the lines below dereference it, so
  // the check has to end the function.
  ASSERT_TRUE(res) << what;
  EXPECT_EQ(res->status, want.status) << what << ": " << res->body;
  json body = json::parse(res->body);
  EXPECT_EQ(body["code"], want.status) << what;
  EXPECT_EQ(body["message"], want.message) << what;
  EXPECT_EQ(body.value("reason", ""), want.reason) << what;
  EXPECT_FALSE(body.contains("params")) << what;
  EXPECT_TRUE(body["data"].is_null()) << what;
}

// The expected texts are written out instead of taken from the constants in project_errors.h, so
// changing a constant there makes these tests fail.
const Answer kInternal{500, "", "internal error"};
const Answer kBusy{409, "workspace.project_directory_busy",
                   "项目目录正在使用中，请关闭使用该目录的程序后重试。"};
const Answer kDenied{
    403, "workspace.project_directory_access_denied",
    "系统拒绝移动项目目录，请关闭占用该目录的程序，并检查项目及回收站目录的权限后重试。"};
const Answer kInTrash{409, "", "项目已在垃圾箱中"};
const Answer kNotInTrash{409, "", "项目未在垃圾箱中"};
// No rule of the project tables names this error. The answer comes from the shared project-state
// handling behind response::Fail, so the cases using it check that unmatched errors really get
// there.
const Answer kReadOnly{403, "workspace.project_read_only", "旧项目为只读，仅支持查看、预览和导出"};
const Answer kNotFound{404, "", "项目不存在"};
const Answer kTooLarge{400, "", "项目名称、简介或配置过长，无法保存，请缩短后重试"};
// A project of another workspace on the same database; the answer carries the store's text.
const std::string kOtherWorkspaceText =
    "project p1 belongs to another workspace (/srv/first); change it from the server of that "
    "workspace";
// The error matches its rule through the wrapped sentinel, while its message is the text above.
// That text holds /srv/first, the directory which the desktop answer shows and the web answer must
// leave out. The string has to be defined first, since objects of one source file are initialized
// in order.
const Error kOtherWorkspace =
    WrapWithMessage(kOtherWorkspaceText, {sp::ErrProjectInOtherWorkspace}, ErrorKind::kConflict);
const Answer kInOtherWorkspace{409, "", kOtherWorkspaceText};

// The pattern is kept beside the requested path because the warning logs the pattern; for
// /api/v1/projects/p1/archive it expects /api/v1/projects/:projectId/archive.
struct Route {
  std::string method;
  std::string path;     // as requested, for project "p1"
  std::string pattern;  // as registered
};

// The order counts: the success test walks this table and expects the recorded calls as delete,
// archive, restore, permanent.
const Route kLifecycleRoutes[] = {
    {"DELETE", "/api/v1/projects/p1", "/api/v1/projects/:projectId"},
    {"POST", "/api/v1/projects/p1/archive", "/api/v1/projects/:projectId/archive"},
    {"POST", "/api/v1/projects/p1/restore", "/api/v1/projects/:projectId/restore"},
    {"DELETE", "/api/v1/projects/p1/permanent", "/api/v1/projects/:projectId/permanent"},
};

// Sends each error through each lifecycle route, since all four must share one rule, and checks
// the log along with the answer.
TEST_F(ProjectHandlersTest, LifecycleErrorRule) {
  struct Case {
    std::string name;
    Error err;
    Answer want;
    bool warned;  // the directory warning precedes the answer
  };
  // Wrapping with %w keeps the sentinel findable, so the prefix must not change the answer. The
  // joined errors name the losing sentinel first, which shows that the order of the rules decides
  // and not the order inside the error.
  const Case cases[] = {
      {"busy, wrapped", Errorf("moving project: %w", domain::ErrProjectDirectoryInUse), kBusy,
       true},
      {"denied, wrapped", Errorf("moving project: %w", domain::ErrProjectDirectoryMoveDenied),
       kDenied, true},
      // The directory answers are tested before the trash states.
      {"busy and in trash", Join(sp::ErrProjectInTrash, domain::ErrProjectDirectoryInUse), kBusy,
       true},
      {"busy is tested before denied",
       Join(domain::ErrProjectDirectoryMoveDenied, domain::ErrProjectDirectoryInUse), kBusy, true},
      {"in trash", sp::ErrProjectInTrash, kInTrash, false},
      {"not in trash", Errorf("deleting: %w", sp::ErrProjectNotInTrash), kNotInTrash, false},
      // A turn or a task of the project still runs: the delete is asked again once it ended.
      {"work still running",
       Errorf("deleting: %w", sp::ErrProjectHasActiveExecutions),
       {409, "", std::string(kProjectWorkRunningMessage)},
       false},
      {"another workspace's project", kOtherWorkspace, kInOtherWorkspace, false},
      {"legacy project", Errorf("writing: %w", domain::ErrLegacyProjectReadOnly), kReadOnly, false},
      {"name required is no lifecycle answer", sp::ErrProjectNameRequired, kInternal, false},
      // Deleted for good between the route's guard and the store's own lookup.
      {"gone meanwhile", Errorf("checking: %w", sp::ErrProjectNotFound), kNotFound, false},
      {"opaque", Error("disk on fire"), kInternal, false},
  };
  Serve();
  for (const Route& route : kLifecycleRoutes) {
    for (const Case& c : cases) {
      const std::string what = route.method + " " + route.path + ": " + c.name;
      // A new capture for each request keeps the warning count below to this request alone.
      LogCapture logs;
      Fails(c.err);
      ExpectAnswer(Send(route.method, route.path), c.want, what);
      std::vector<log::Record> warnings = logs.All(kProjectDirectoryMoveFailedLog);
      // Must end the test on a mismatch, because warnings[0] is read next.
      ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << what;
      if (c.warned) {
        const log::Record& r = warnings[0];
        EXPECT_EQ(r.level, log::kWarn) << what;
        // Compares the keys as an ordered list, so an added, missing or moved field fails.
        EXPECT_EQ(LogCapture::Keys(r), (std::vector<std::string>{"method", "path", "status",
                                                                 "request_id", "reason", "error"}))
            << what;
        EXPECT_EQ(LogCapture::Attr(r, "method"), route.method) << what;
        EXPECT_EQ(LogCapture::Attr(r, "path"), route.pattern) << what;
        EXPECT_EQ(LogCapture::Attr(r, "status"), std::to_string(c.want.status)) << what;
        EXPECT_EQ(LogCapture::Attr(r, "request_id"), "req-7") << what;
        EXPECT_EQ(LogCapture::Attr(r, "reason"), c.want.reason) << what;
        // The log keeps the full wrapped text, such as the "moving project: " prefix, while the
        // answer checked above holds the fixed message.
        EXPECT_EQ(LogCapture::Attr(r, "error"), c.err.Message()) << what;
        EXPECT_FALSE(logs.Find("request failed")) << what;
      }
      // Only opaque failures are logged as failed requests, and their text stays inside.
      EXPECT_EQ(logs.Find("request failed").has_value(), c.want.status == 500) << what;
    }
  }
}

// A rename has its own, shorter table. Errors that have a rule for the lifecycle routes but none
// here, such as a busy directory, must end as the opaque 500.
TEST_F(ProjectHandlersTest, MutationErrorRule) {
  struct Case {
    std::string name;
    Error err;
    Answer want;
  };
  const Case cases[] = {
      {"name required",
       Errorf("renaming: %w", sp::ErrProjectNameRequired),
       {400, "", "项目名称不能为空"}},
      {"in trash", Errorf("renaming: %w", sp::ErrProjectInTrash), kInTrash},
      {"another workspace's project", kOtherWorkspace, kInOtherWorkspace},
      {"too large to store", Errorf("renaming: %w", sp::ErrProjectManifestTooLarge), kTooLarge},
      {"gone meanwhile", sp::ErrProjectNotFound, kNotFound},
      {"legacy project", domain::ErrLegacyProjectReadOnly, kReadOnly},
      // A rename moves no directory: those answers belong to the lifecycle routes only.
      {"directory busy", domain::ErrProjectDirectoryInUse, kInternal},
      {"not in trash", sp::ErrProjectNotInTrash, kInternal},
      {"opaque", Error("registry down"), kInternal},
  };
  Serve();
  for (const Case& c : cases) {
    LogCapture logs;
    Fails(c.err);
    ExpectAnswer(Send("PATCH", "/api/v1/projects/p1", R"({"name":"新名字"})"), c.want, c.name);
    // Checked for every case, the busy directory included: without a directory rule nothing writes
    // the warning.
    EXPECT_FALSE(logs.Find(kProjectDirectoryMoveFailedLog)) << c.name;
  }
  // The last entry shows that the id from the route and the name from the body both reached the
  // store, even though the operation then failed.
  EXPECT_EQ(Calls().back(), "update(p1 新名字)");
}

TEST_F(ProjectHandlersTest, NoChangeAnswersNotFound) {
  // Set without the lock, which works because no server is running yet.
  state_->changed = false;
  Serve();
  for (const Route& route : kLifecycleRoutes) {
    ExpectAnswer(Send(route.method, route.path), {404, "", "项目不存在"}, route.path);
  }
  // The rename is sent apart from the loop, as it needs a body with a name and is not in the
  // lifecycle table.
  ExpectAnswer(Send("PATCH", "/api/v1/projects/p1", R"({"name":"x"})"), {404, "", "项目不存在"},
               "rename");
}

TEST_F(ProjectHandlersTest, SuccessAnswersTheProjectAfterTheOperation) {
  Serve();
  for (const Route& route : kLifecycleRoutes) {
    httplib::Result res = Send(route.method, route.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << route.path;
    json body = json::parse(res->body);
    // A successful answer carries code 0, unlike a failure, whose code repeats the HTTP status.
    EXPECT_EQ(body["code"], 0);
    EXPECT_EQ(body["data"]["id"], "p1");
    EXPECT_EQ(body["data"]["status"], "trashed");
  }
  // Exactly one store call per request, in the order of the route table.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"delete(p1)", "archive(p1)", "restore(p1)",
                                               "permanent(p1)"}));
}

// The web target's answers go to browsers: no workspace directory, database path or
// project directory reaches them, and the conflict over another workspace's project does
// not name that workspace's directory. The desktop answers keep every one of them.
TEST_F(ProjectHandlersTest, WebTargetAnswersNameNoServerDirectory) {
  struct Case {
    std::string method, path, body;
  };
  const Case routes[] = {
      {"GET", "/api/v1/projects", ""},
      {"GET", "/api/v1/projects?status=all", ""},
      {"POST", "/api/v1/projects", R"({"name":"夜市"})"},
      {"PATCH", "/api/v1/projects/p1", R"({"name":"夜市"})"},
      {"DELETE", "/api/v1/projects/p1", "{}"},
      {"POST", "/api/v1/projects/p1/archive", "{}"},
      {"POST", "/api/v1/projects/p1/restore", "{}"},
      {"DELETE", "/api/v1/projects/p1/permanent", "{}"},
  };
  state_->with_dirs = true;
  for (bool web : {true, false}) {
    // The generator returns p1, so that a created project has the same id and directories as the
    // others and one set of checks fits all routes.
    Serve([](std::string_view) -> Result<std::string> { return std::string("p1"); }, nullptr, web);
    for (const Case& c : routes) {
      const std::string what = std::string(web ? "web " : "desktop ") + c.method + " " + c.path;
      // Clears the refusal which the previous round left in the shared state; otherwise the next
      // request would answer 409.
      Fails(Error());
      httplib::Result res = Send(c.method, c.path, c.body);
      ASSERT_TRUE(res) << what;
      EXPECT_EQ(res->status, 200) << what << ": " << res->body;
      const json data = json::parse(res->body)["data"];
      // A listing wraps its projects in an array, while the other routes answer with the project
      // itself. Picking the first element here lets both shapes share the checks that follow.
      const json& project = data.contains("projects") ? data["projects"][0] : data;
      EXPECT_EQ(project["id"], "p1") << what;
      if (web) {
        // Searches the raw body for the workspace path, so a directory that slips into a field not
        // listed below is found as well.
        EXPECT_EQ(res->body.find(kWorkspaceDir), std::string::npos) << what << ": " << res->body;
        for (const char* key : {"workspaceDir", "databasePath"}) {
          EXPECT_FALSE(data.contains(key)) << what << ": " << key;
        }
        for (const char* key :
             {"projectDir", "relativeDir", "originalProjectDir", "trashProjectDir"}) {
          EXPECT_FALSE(project.contains(key)) << what << ": " << key;
        }
      } else {
        EXPECT_EQ(project["projectDir"], "/srv/ws/projects/p1") << what;
        EXPECT_EQ(project["relativeDir"], "projects/p1") << what;
        EXPECT_EQ(project["trashProjectDir"], "/srv/ws/.quorvel-pluvo/trash/projects/p1") << what;
        if (data.contains("projects")) {
          EXPECT_EQ(data["workspaceDir"], kWorkspaceDir) << what;
          EXPECT_EQ(data["databasePath"], "/srv/ws/.quorvel-pluvo/db/app.db") << what;
        }
      }
      // Listing and creating address no existing project, so the refusal for a project of another
      // workspace does not apply to them.
      if (c.method == "GET" || (c.method == "POST" && c.path == "/api/v1/projects")) continue;
      // The same route refused because the project lives in another workspace.
      Fails(kOtherWorkspace);
      // The web text is built from the route's id and has no directory in it; the desktop text is
      // the store's own, with /srv/first.
      const Answer want =
          web ? Answer{409, "",
                       "project p1 belongs to another workspace; change it from the server of "
                       "that workspace"}
              : kInOtherWorkspace;
      ExpectAnswer(Send(c.method, c.path, c.body), want, what + ", other workspace");
    }
  }
  // Everything else of the web target's error rule stays as it is.
  Serve(nullptr, nullptr, true);
  // Busy is a lifecycle rule and the trash state below is checked through a rename, so both tables
  // are tried in their web form.
  Fails(Errorf("moving project: %w", domain::ErrProjectDirectoryInUse));
  ExpectAnswer(Send("POST", "/api/v1/projects/p1/archive"), kBusy, "web busy");
  Fails(sp::ErrProjectInTrash);
  ExpectAnswer(Send("PATCH", "/api/v1/projects/p1", R"({"name":"x"})"), kInTrash, "web in trash");
}

// The %20 in the path decodes to a single space, which counts as a missing id after trimming. The
// routes listed must refuse it with the same answer.
TEST_F(ProjectHandlersTest, BlankRouteValueIsRefusedBeforeTheStore) {
  Serve();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/api/v1/projects/%20"},
           {"DELETE", "/api/v1/projects/%20"},
           {"POST", "/api/v1/projects/%20/archive"},
           {"POST", "/api/v1/projects/%20/restore"},
           {"DELETE", "/api/v1/projects/%20/permanent"},
           {"GET", "/api/v1/projects/%20/metadata"},
           {"PUT", "/api/v1/projects/%20/brief"},
       }) {
    ExpectAnswer(Send(method, path), {400, "", "缺少 projectId"}, method + " " + path);
  }
  // Cleaning applies to the readers of the metadata card and the brief only.
  ExpectAnswer(Send("GET", "/api/v1/projects/.../metadata"), {400, "", "invalid projectId"},
               "metadata");
  ExpectAnswer(Send("PUT", "/api/v1/projects/.../brief"), {400, "", "invalid projectId"}, "brief");
  // The empty list proves that the refusals came before any store call; a delete, for instance,
  // must not run with a blank id.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ProjectHandlersTest, CreateUsesTheGeneratedIdAndItsRules) {
  // Collects what the generator is asked for; the comparison below shows one call with the prefix
  // "project" for one creation.
  std::vector<std::string> prefixes;
  Serve([&prefixes](std::string_view prefix) -> Result<std::string> {
    prefixes.push_back(std::string(prefix));
    return std::string("project-00112233aabbccdd");
  });
  httplib::Result made = Send("POST", "/api/v1/projects", R"({"name":"夜市"})");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200) << made->body;
  EXPECT_EQ(json::parse(made->body)["data"]["id"], "project-00112233aabbccdd");
  EXPECT_EQ(prefixes, std::vector<std::string>{"project"});

  // The store's own text is the answer when it names the refused field.
  Fails(sp::ErrProjectDirNotAllowed);
  // The expected text is read from the sentinel itself, so this checks that the message is passed
  // on and not what it says.
  ExpectAnswer(Send("POST", "/api/v1/projects", R"({"name":"夜市","projectDir":"/tmp/x"})"),
               {400, "", sp::ErrProjectDirNotAllowed.Message()}, "projectDir");
  // Creation applies the too-large rule as well, and the wrapped sentinel must still be
  // recognized.
  Fails(Errorf("laying out: %w", sp::ErrProjectManifestTooLarge));
  ExpectAnswer(Send("POST", "/api/v1/projects", R"({"name":"夜市"})"), kTooLarge, "too large");
  Fails(Error("saving project: disk full"));
  ExpectAnswer(Send("POST", "/api/v1/projects", R"({"name":"夜市"})"), kInternal, "opaque");
}

TEST_F(ProjectHandlersTest, CreateStopsWhenTheGeneratorOrTheBodyFails) {
  // This generator always fails, so no request in this test can obtain an id.
  Serve([](std::string_view) -> Result<std::string> { return Error("random source failed"); });
  LogCapture logs;
  ExpectAnswer(Send("POST", "/api/v1/projects", R"({"name":"夜市"})"), kInternal, "generator");
  ASSERT_TRUE(logs.Find("request failed"));
  // The cause is found in the log only; the client got "internal error".
  EXPECT_EQ(LogCapture::Attr(*logs.Find("request failed"), "error"), "random source failed");

  // The unknown key color makes the body invalid. The answer is 400 although the generator would
  // fail too, so the body is checked before an id is asked for.
  httplib::Result bad = Send("POST", "/api/v1/projects", R"({"name":"夜市","color":"red"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(json::parse(bad->body)["message"].get<std::string>().find("invalid json body: "),
            std::string::npos);
  // Neither a failed generator nor a refused body may reach the store.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ProjectHandlersTest, CreateWithoutGeneratorLeavesTheIdToTheStore) {
  Serve();
  ASSERT_TRUE(Send("POST", "/api/v1/projects", R"({"name":"夜市"})"));
  // The space after the bracket is the separator behind an empty id: the handler passed no id on
  // and did not invent one.
  EXPECT_EQ(Calls(), std::vector<std::string>{"create( 夜市)"});
}

TEST_F(ProjectHandlersTest, MetadataNotFoundIsItsOwnAnswer) {
  Serve();
  // The wrapped sentinel must be recognized here too, but this route answers with its own English
  // text instead of the message the other routes use.
  Fails(Errorf("reading project: %w", service::projects::ErrProjectNotFound));
  ExpectAnswer(Send("GET", "/api/v1/projects/p1/metadata"), {404, "", "project not found"},
               "not found");
  Fails(Error("registry down"));
  ExpectAnswer(Send("GET", "/api/v1/projects/p1/metadata"), kInternal, "opaque");
  Fails(Error());
  // The encoded spaces around p1 are trimmed, so the store is asked for p1, as the last recorded
  // call shows.
  httplib::Result ok = Send("GET", "/api/v1/projects/%20p1%20/metadata");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::parse(ok->body)["data"]["version"], "v1");
  EXPECT_EQ(Calls().back(), "metadata(p1)");
}

TEST_F(ProjectHandlersTest, ListFiltersByTrimmedStatus) {
  Serve();
  // The second query is a space and a tab, which trim to nothing and count as no filter. The third
  // trims to "all", which goes to the store as a status of its own and not as the plain listing.
  for (const char* path :
       {"/api/v1/projects", "/api/v1/projects?status=%20%09", "/api/v1/projects?status=%20all%20",
        "/api/v1/projects?status=trashed"}) {
    httplib::Result res = Send("GET", path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    // An empty listing must be an empty array and not null, so that clients can iterate over it.
    EXPECT_EQ(json::parse(res->body)["data"]["projects"], json::array()) << path;
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"list()", "list()", "list-by-status(all)",
                                               "list-by-status(trashed)"}));
  Fails(Error("registry down"));
  ExpectAnswer(Send("GET", "/api/v1/projects"), kInternal, "opaque");
}

TEST_F(ProjectHandlersTest, AccountInTheContextBindsTheStore) {
  Serve();
  const httplib::Headers as_a = {{"X-Test-Account", "acct-a"}};
  ASSERT_TRUE(Send("GET", "/api/v1/projects", "", as_a));
  ASSERT_TRUE(Send("POST", "/api/v1/projects/p1/archive", "{}", as_a));
  // The third request has no account header and must reach the unbound store, which shows that
  // binding lasts for one request and does not alter the shared handlers.
  ASSERT_TRUE(Send("GET", "/api/v1/projects"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"list()@acct-a", "archive(p1)@acct-a", "list()"}));
}

TEST_F(ProjectHandlersTest, MissingStoreAnswersInternalError) {
  Projects p = NewProjects(nullptr, nullptr, nullptr);
  // Sets up its own router because Serve would replace a null store with the fake.
  httpserver::Router router;
  router.Get("/projects", [p](Request& req, ResponseWriter& w) { p.HandleListProjects(req, w); });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  LogCapture logs;
  ExpectAnswer(client.Get("/projects"), kInternal, "no store");
  ASSERT_TRUE(logs.Find("request failed"));
  // The log names the missing store, while the client sees the same opaque answer as for any
  // internal failure.
  EXPECT_EQ(LogCapture::Attr(*logs.Find("request failed"), "error"),
            "project store is unavailable");
}

TEST_F(ProjectHandlersTest, BriefPublishesOnlyWhatWasSaved) {
  Serve();
  // Traces the three outcomes: an empty body is saved without an announcement, a key given as ""
  // is saved and announced, and a failed save is not announced. This gives the four entries
  // expected at the end.
  ASSERT_EQ(Send("PUT", "/api/v1/projects/p1/brief", "{}")->status, 200);
  ASSERT_EQ(Send("PUT", "/api/v1/projects/p1/brief", R"({"tone":""})")->status, 200);
  Fails(Error("registry down"));
  ExpectAnswer(Send("PUT", "/api/v1/projects/p1/brief", R"({"tone":"冷"})"), kInternal, "failed");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"save-brief(p1)", "save-brief(p1)", "publish(p1)",
                                               "save-brief(p1)"}));
}

// The configuration and brief routes answer an unregistered project and one too large to
// store as such; anything else stays an internal error.
TEST_F(ProjectHandlersTest, ConfigurationAndBriefErrorRule) {
  struct Case {
    std::string name;
    Error err;
    Answer want;
  };
  // The first case has a text of its own, yet the answer must be the fixed not-found message. The
  // case "not found of another kind" has the same error kind without the sentinel and must stay a
  // 500, so the kind alone does not make a 404.
  const Case cases[] = {
      {"not registered",
       WrapWithMessage("project p1 is not registered", {sp::ErrProjectNotFound},
                       ErrorKind::kNotFound),
       kNotFound},
      {"too large to store", Errorf("writing: %w", sp::ErrProjectManifestTooLarge), kTooLarge},
      {"legacy project", domain::ErrLegacyProjectReadOnly, kReadOnly},
      {"not found of another kind", WithKind(Error("manifest gone"), ErrorKind::kNotFound),
       kInternal},
      {"opaque", Error("disk on fire"), kInternal},
  };
  // The pattern is left empty because this test does not look at the log.
  const Route routes[] = {
      {"GET", "/api/v1/projects/p1/config", ""},
      {"PATCH", "/api/v1/projects/p1/config", ""},
      {"PUT", "/api/v1/projects/p1/brief", ""},
  };
  Serve();
  for (const Route& route : routes) {
    for (const Case& c : cases) {
      Fails(c.err);
      ExpectAnswer(Send(route.method, route.path, R"({})"), c.want,
                   route.method + " " + route.path + ": " + c.name);
    }
  }
  const std::vector<std::string> calls = Calls();
  // None of the saves succeeded, so no brief may have been announced.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "publish(p1)"), 0);
}

TEST_F(ProjectHandlersTest, TransfersAreClosed) {
  Serve();
  const Answer closed{503, "", "文档只读期间暂不支持项目归档导入导出"};
  ExpectAnswer(Send("POST", "/api/v1/projects/import", "{}"), closed, "import");
  // The body is not even JSON, and the answer is still 503 and not 400, so the route refuses
  // before it looks at the body.
  ExpectAnswer(Send("POST", "/api/v1/projects/import", "not json at all"), closed, "import text");
  ExpectAnswer(Send("GET", "/api/v1/projects/p1/export"), closed, "export");
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace pluvo::http::projects
