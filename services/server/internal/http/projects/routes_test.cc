// The project routes end to end: the route table over the real project services, a
// laid-out workspace in a temporary directory and a real registry (SQLite, and the
// PostgreSQL test server when one is configured), reached over loopback HTTP with the
// read-only guard wired to the lifecycle's write check.
#include "services/server/internal/http/projects/routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/routes/testing/route_rows.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/projects/brief_service.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/lifecycle_service_core.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/projects/metadata_test_support.h"
#include "services/server/internal/service/workspacepaths/layout.h"

namespace pluvo::http::projects {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
namespace sp = service::projects;

// Carries the account id from As to the middleware in Serve. A request without it, or with an
// empty value, runs with no account bound.
constexpr char kAccountHeader[] = "X-Test-Account";

// Runs the routes over the services that CoreTest sets up, once per engine. SetUp serves the first
// workspace through server_ and client_; a test can call Serve again for another workspace and
// reach it with CallOn. Every server built by Serve records published briefs in the same
// published_.
class ProjectRoutesTest : public sp::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so control
    // still comes back here. Without this check Serve would dereference service_ although the base
    // had not finished setting it up.
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = Serve(*service_, core_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // The route table over one workspace's project services.
  std::unique_ptr<httpserver::testing::TestServer> Serve(
      const sp::LifecycleService& lifecycle, std::shared_ptr<const sp::ProjectServiceCore> core) {
    routes::Handlers handlers;
    // The guard keeps its own copy of the lifecycle service. It checks on a fresh Context(), not
    // the request's, so the account set by the middleware does not reach it: a write to another
    // account's project gets past the guard and is refused further in.
    handlers.require_project_writable = [lifecycle](std::string_view id) {
      return lifecycle.RequireProjectWritable(Context(), id);
    };
    handlers.feature_routes.push_back(Routes(NewProjects(
        std::make_shared<sp::LifecycleService>(lifecycle),
        std::make_shared<sp::ProjectMetadataOperations>(core), platform::id::RandomID)));
    handlers.feature_routes.push_back(
        Routes(NewProjectConfigs(std::make_shared<sp::ProjectConfigService>(core))));
    handlers.feature_routes.push_back(Routes(
        NewProjectBriefs(std::make_shared<sp::ProjectBriefService>(core),
                         [this](std::string_view id, const service::projects::ProjectBrief& brief) {
                           // The test thread is blocked in the client while a request is served,
                           // so this runs on another thread; the lock orders it with the reads in
                           // Published.
                           std::lock_guard hold(mu_);
                           published_.push_back({std::string(id), brief});
                         })));
    handlers.feature_routes.push_back(Routes(NewProjectTransfers()));

    httpserver::Router router;
    // The web account check's part: the request's context carries the account.
    router.Use([](Request& req, ResponseWriter&, const httpserver::Next& next) {
      // Reads an empty string when the header is absent, which leaves the context without an
      // account.
      const std::string account = req.Header().Get(kAccountHeader);
      // The context has to be replaced before next() runs, because the handlers further down the
      // chain read the account from it.
      if (!account.empty()) req.SetContext(domain::WithAccount(req.Context(), account));
      next();
    });
    routes::Register(router, handlers);
    // A non-fatal check, since GoogleTest's fatal assertions cannot be used in a function that
    // returns a value. A registration error is reported here, and the server is still built.
    PLUVO_EXPECT_OK(router.Err());
    return std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
  }

  void TearDown() override {
    // The server goes before the base fixture takes down what its handlers use. GoogleTest calls
    // TearDown after a skipped or failed SetUp as well; server_ is then null and the reset does
    // nothing.
    server_.reset();
    CoreTest::TearDown();
  }

  static httplib::Headers As(const std::string& account) {
    // An empty account sends no header at all rather than an empty one.
    return account.empty() ? httplib::Headers{} : httplib::Headers{{kAccountHeader, account}};
  }

  // The envelope of an answer with its HTTP status folded in.
  json Call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& account = "") {
    return CallOn(*client_, method, path, body, account);
  }

  // Sends one request through the given client, which decides the workspace that answers. A body
  // passed with GET is dropped, and any method other than GET, POST, PUT and PATCH goes out as
  // DELETE.
  json CallOn(httplib::Client& client, const std::string& method, const std::string& path,
              const std::string& body = "", const std::string& account = "") {
    const httplib::Headers headers = As(account);
    httplib::Result res = method == "GET"    ? client.Get(path, headers)
                          : method == "POST" ? client.Post(path, headers, body, "application/json")
                          : method == "PUT"  ? client.Put(path, headers, body, "application/json")
                          : method == "PATCH"
                              ? client.Patch(path, headers, body, "application/json")
                              : client.Delete(path, headers, body, "application/json");
    // False only when no HTTP answer came back, as on a refused connection. Error statuses such as
    // 404 are answers and go on to be parsed below.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return json::object();
    }
    // Every answer has to be JSON, refusals included; a body that does not parse ends the test
    // here.
    json envelope = json::parse(res->body);
    // This is the top-level key only. A project's own state stays under data: after a trashing,
    // answer["status"] is 200 and answer["data"]["status"] is "trashed".
    envelope["status"] = res->status;
    return envelope;
  }

  // Creates a project through the route and returns its id, bound to the account when one is
  // given. The status check is an EXPECT because the function returns a value.
  std::string MustCreate(const std::string& name, const std::string& account = "") {
    json made = Call("POST", "/api/v1/projects",
                     json{{"name", name}, {"description", "短剧"}}.dump(), account);
    EXPECT_EQ(made["status"], 200) << made.dump();
    return made["data"].value("id", "");
  }

  // Sorted, so that a comparison does not depend on the order of the list; an expected list of
  // several ids must be sorted too. The answer must hold data.projects, since a lookup on const
  // json does not add a missing key.
  static std::vector<std::string> Ids(const json& listed) {
    std::vector<std::string> ids;
    for (const json& p : listed["data"]["projects"]) ids.push_back(p["id"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Checks a refusal in full: the HTTP status and the code in the body must agree, success must be
  // false and the message must match exactly. With the default reason, an answer that does carry a
  // non-empty reason fails.
  static void ExpectError(const json& answer, int status, const std::string& message,
                          const std::string& reason = "") {
    EXPECT_EQ(answer["status"], status) << answer.dump();
    EXPECT_EQ(answer["code"], status) << answer.dump();
    EXPECT_EQ(answer["message"], message) << answer.dump();
    EXPECT_EQ(answer.value("reason", ""), reason) << answer.dump();
    EXPECT_EQ(answer["success"], false);
  }

  // Returns a copy made under the lock, so the caller can look through it without holding mu_.
  std::vector<std::pair<std::string, service::projects::ProjectBrief>> Published() {
    std::lock_guard hold(mu_);
    return published_;
  }

  // Declared before mu_ and published_, so on its own it would be destroyed after them, while the
  // publish callback uses both. TearDown therefore resets it explicitly.
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
  // Guards published_, which the callback in Serve appends to.
  std::mutex mu_;
  std::vector<std::pair<std::string, service::projects::ProjectBrief>> published_;
};

// Accepts "project-" followed by exactly 16 lowercase hex digits, 24 characters in all:
// "project-0123456789abcdef" passes, and the same id with an "A" in place of the "a" does not.
bool IsRandomProjectID(const std::string& id) {
  const std::string prefix = "project-";
  // Checking the length first means the loop below sees exactly the 16 characters after the
  // prefix.
  if (id.size() != prefix.size() + 16 || id.compare(0, prefix.size(), prefix) != 0) return false;
  for (char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both projects get the same name on purpose: names may repeat, and it is the id that keeps their
// directories apart.
TEST_P(ProjectRoutesTest, CreateGivesARandomIdAndAManagedDirectory) {
  const std::string first = MustCreate("夜市");
  const std::string second = MustCreate("夜市");
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(IsRandomProjectID(id)) << id;
    EXPECT_TRUE(Exists(ProjectsDir() + "/" + id + "/project.media.json")) << id;
  }
  EXPECT_NE(first, second);

  json metadata = Call("GET", "/api/v1/projects/" + first + "/metadata");
  EXPECT_EQ(metadata["status"], 200) << metadata.dump();
  EXPECT_EQ(metadata["data"]["name"], "夜市");
  EXPECT_EQ(metadata["data"]["readOnly"], false);
  EXPECT_FALSE(metadata["data"]["version"].get<std::string>().empty());
}

TEST_P(ProjectRoutesTest, RefusedCreationLeavesNothingBehind) {
  // Three ways for a body to fail decoding: a field that is not declared, JSON that is cut short,
  // and an array where an object is expected.
  for (const std::string body : {R"({"name":"夜市","color":"red"})", R"({"name":)", R"([])"}) {
    json refused = Call("POST", "/api/v1/projects", body);
    EXPECT_EQ(refused["status"], 400) << body;
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message, which describes the decoding error, is left open.
    EXPECT_EQ(refused["message"].get<std::string>().rfind("invalid json body: ", 0), 0u) << body;
  }
  // This body decodes, so projectDir is a known field; it is refused by a rule of its own, with a
  // different message from the three above.
  json outside = Call("POST", "/api/v1/projects", R"({"name":"夜市","projectDir":"/tmp/mine"})");
  ExpectError(outside, 400, sp::ErrProjectDirNotAllowed.Message());

  // Looks at both places a creation writes to: the registry, listed with status=all so that no
  // state is filtered out, and the projects directory on disk.
  EXPECT_EQ(Ids(Call("GET", "/api/v1/projects?status=all")), std::vector<std::string>{});
  EXPECT_EQ(Entries(ProjectsDir()), std::vector<std::string>{});
}

TEST_P(ProjectRoutesTest, ListFiltersByStatus) {
  const std::string active = MustCreate("一");
  const std::string archived = MustCreate("二");
  const std::string trashed = MustCreate("三");
  // Fatal, because the expected lists below mean nothing unless the three projects are in three
  // different states.
  ASSERT_EQ(Call("POST", "/api/v1/projects/" + archived + "/archive")["status"], 200);
  ASSERT_EQ(Call("DELETE", "/api/v1/projects/" + trashed)["status"], 200);

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  std::vector<std::string> all = {active, archived, trashed};
  // The ids are random, so the order of creation is not the sorted order that Ids returns.
  std::sort(all.begin(), all.end());
  // A missing, empty or blank status lists the active projects only, and spaces around a value are
  // ignored: "%20all%20" decodes to " all " and lists the same three projects as "all".
  const Case cases[] = {
      {"", {active}},
      {"?status=", {active}},
      {"?status=%20%20", {active}},
      {"?status=all", all},
      {"?status=%20all%20", all},
      {"?status=archived", {archived}},
      {"?status=trashed", {trashed}},
  };
  for (const Case& c : cases) {
    json listed = Call("GET", "/api/v1/projects" + c.query);
    EXPECT_EQ(listed["status"], 200) << c.query;
    EXPECT_EQ(Ids(listed), c.want) << c.query;
  }
}

TEST_P(ProjectRoutesTest, RenameTrashRestoreAndDeleteForGood) {
  const std::string id = MustCreate("夜市");
  const std::string path = "/api/v1/projects/" + id;

  // The new name is trimmed before it is saved: two leading spaces and a trailing one are dropped.
  json renamed = Call("PATCH", path, R"({"name":"  新名字 "})");
  EXPECT_EQ(renamed["status"], 200) << renamed.dump();
  EXPECT_EQ(renamed["data"]["name"], "新名字");
  ExpectError(Call("PATCH", path, R"({"name":"   "})"), 400, "项目名称不能为空");
  // The blank name was trimmed to nothing and refused, so the row still holds the name from the
  // first rename.
  EXPECT_EQ(Row(id).name, "新名字");

  // Not in the trash yet: deleting for good and restoring are refused.
  ExpectError(Call("DELETE", path + "/permanent"), 409, "项目未在垃圾箱中");
  ExpectError(Call("POST", path + "/restore"), 404, "项目不存在");
  EXPECT_TRUE(Exists(ProjectsDir() + "/" + id));

  // Trashing moves the project on disk as well as in the registry: its directory leaves the
  // projects directory and one entry appears in the trash.
  json trashed = Call("DELETE", path);
  EXPECT_EQ(trashed["status"], 200) << trashed.dump();
  EXPECT_EQ(trashed["data"]["status"], "trashed");
  EXPECT_FALSE(Exists(ProjectsDir() + "/" + id));
  EXPECT_EQ(Entries(TrashDir()).size(), 1u);
  // While the project is in the trash, renaming and archiving answer 409 but a second DELETE
  // answers 404, as if the project were not there.
  ExpectError(Call("PATCH", path, R"({"name":"再改"})"), 409, "项目已在垃圾箱中");
  ExpectError(Call("POST", path + "/archive"), 409, "项目已在垃圾箱中");
  ExpectError(Call("DELETE", path), 404, "项目不存在");

  json restored = Call("POST", path + "/restore");
  EXPECT_EQ(restored["status"], 200) << restored.dump();
  EXPECT_EQ(restored["data"]["status"], "active");
  EXPECT_TRUE(Exists(ProjectsDir() + "/" + id + "/project.media.json"));

  // Trashed again, because deletion for good is accepted only from the trash; on the active
  // project it answered 409 above.
  ASSERT_EQ(Call("DELETE", path)["status"], 200);
  json gone = Call("DELETE", path + "/permanent");
  EXPECT_EQ(gone["status"], 200) << gone.dump();
  EXPECT_EQ(gone["data"]["id"], id);
  // Deletion for good clears the files from the trash and the row from the registry, so even
  // status=all no longer lists the project.
  EXPECT_EQ(Entries(TrashDir()), std::vector<std::string>{});
  EXPECT_EQ(Ids(Call("GET", "/api/v1/projects?status=all")), std::vector<std::string>{});
  // The guard finds no such project any more.
  json again = Call("POST", path + "/restore");
  EXPECT_EQ(again["status"], 403) << again.dump();
  EXPECT_EQ(again["message"], "record not found") << again.dump();
}

TEST_P(ProjectRoutesTest, ConfigRoundTrip) {
  const std::string id = MustCreate("夜市");
  const std::string path = "/api/v1/projects/" + id + "/config";
  json loaded = Call("GET", path);
  EXPECT_EQ(loaded["status"], 200) << loaded.dump();
  EXPECT_EQ(loaded["data"]["projectId"], id);
  EXPECT_EQ(loaded["data"]["name"], "夜市");
  EXPECT_EQ(loaded["data"]["promptPacks"]["mode"], "inherit");

  const std::string patch = R"({"overview":{"categoryDefaults":{"script":"preset-a"}}})";
  // A patch answers with the whole resulting configuration and with whether it changed anything. A
  // later read must return that same configuration, and sending the same patch a second time must
  // report changed as false.
  json saved = Call("PATCH", path, patch);
  EXPECT_EQ(saved["status"], 200) << saved.dump();
  EXPECT_EQ(saved["data"]["changed"], true);
  EXPECT_EQ(saved["data"]["config"]["overview"]["categoryDefaults"]["script"], "preset-a");
  EXPECT_EQ(Call("GET", path)["data"], saved["data"]["config"]);
  EXPECT_EQ(Call("PATCH", path, patch)["data"]["changed"], false);

  // An undeclared key refuses the whole patch. The read after it shows that the saved
  // configuration is as it was.
  json undeclared = Call("PATCH", path, R"({"overview":{"colour":"red"}})");
  EXPECT_EQ(undeclared["status"], 400) << undeclared.dump();
  EXPECT_EQ(Call("GET", path)["data"], saved["data"]["config"]);
}

TEST_P(ProjectRoutesTest, BriefPublishesOnlyWhenAKeyWasGiven) {
  const std::string id = MustCreate("夜市");
  const std::string path = "/api/v1/projects/" + id + "/brief";

  // An empty object is accepted with 200 but names no key, so nothing is published.
  json empty = Call("PUT", path, "{}");
  EXPECT_EQ(empty["status"], 200) << empty.dump();
  EXPECT_TRUE(Published().empty());

  // Two saves with one key each: the second gives only the tone, and the genre from the first has
  // to survive it.
  ASSERT_EQ(Call("PUT", path, R"({"genre":"悬疑"})")["status"], 200);
  json toned = Call("PUT", path, R"({"tone":"冷峻"})");
  EXPECT_EQ(toned["status"], 200) << toned.dump();
  EXPECT_EQ(toned["data"]["genre"], "悬疑");
  EXPECT_EQ(toned["data"]["tone"], "冷峻");

  std::vector<std::pair<std::string, service::projects::ProjectBrief>> published = Published();
  // Fatal, since published[1] is read below. The two entries come from the genre and tone saves;
  // the empty one added none.
  ASSERT_EQ(published.size(), 2u);
  // The whole saved brief goes out, not only the key that was given.
  EXPECT_EQ(published[1].first, id);
  EXPECT_EQ(published[1].second.genre, "悬疑");
  EXPECT_EQ(published[1].second.tone, "冷峻");
  EXPECT_EQ(published[1].second.updated_at, toned["data"]["updatedAt"]);
  EXPECT_EQ(Call("GET", path)["data"], toned["data"]);

  // An unknown key is refused before anything is published, so the count stays at 2.
  ASSERT_EQ(Call("PUT", path, R"({"mood":"x"})")["status"], 400);
  EXPECT_EQ(Published().size(), 2u);
}

// A second workspace served against the same database: to it the first one's project does
// not exist, so its saves of that project's configuration and brief find nothing to save
// and its reads find nothing to show.
TEST_P(ProjectRoutesTest, AnotherWorkspaceCannotReadOrSaveTheConfigurationOrBrief) {
  const std::string id = MustCreate("夜市");
  const std::string path = "/api/v1/projects/" + id;
  ASSERT_EQ(Call("PUT", path + "/brief", R"({"genre":"悬疑"})")["status"], 200);
  // The manifest and the row are kept as they are now, to show at the end that the refused saves
  // touched neither the file nor the database.
  const std::string manifest_path = ProjectsDir() + "/" + id + "/project.media.json";
  const std::string manifest = Slurp(manifest_path);
  const repository::projects::WorkspaceProjectModel before = Row(id);

  const std::string second_dir = dir_.path() + "/second";
  PLUVO_ASSERT_OK(service::workspacepaths::EnsureWorkspaceLayout(second_dir));
  // Has its own directory but shares repo_, so the row of the first project is in the database it
  // queries. The 404s below therefore come from the workspace, not from an empty registry.
  const sp::LifecycleService second(second_dir, *repo_);
  std::unique_ptr<httpserver::testing::TestServer> second_server =
      Serve(second, sp::LifecycleServiceCore::Wrap(second));
  httplib::Client second_client("127.0.0.1", second_server->port());

  // The first workspace sends this same patch later on, and gets changed as true only if the
  // refused one here left nothing behind.
  const std::string defaults = R"({"overview":{"categoryDefaults":{"script":"preset-a"}}})";
  for (const auto& [method, suffix, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PATCH", "/config", defaults},
           {"PUT", "/brief", R"({"tone":"冷峻"})"},
           {"PUT", "/brief", "{}"},
       }) {
    // ExpectError reports failures at its own lines, so the trace is what names the case that
    // failed.
    SCOPED_TRACE(method + " " + suffix + " " + body);
    ExpectError(CallOn(second_client, method, path + suffix, body), 404, "项目不存在");
  }
  // Nor do its reads show them: the configuration is not found, the brief is empty.
  ExpectError(CallOn(second_client, "GET", path + "/config"), 404, "项目不存在");
  json brief = CallOn(second_client, "GET", path + "/brief");
  ASSERT_EQ(brief["status"], 200) << brief.dump();
  // Accepts both a missing genre and an empty one.
  EXPECT_EQ(brief["data"].value("genre", ""), "");
  EXPECT_EQ(Call("GET", path + "/brief")["data"]["genre"], "悬疑");
  EXPECT_EQ(Slurp(manifest_path), manifest);
  EXPECT_EQ(Row(id).brief_json, before.brief_json);
  EXPECT_EQ(Row(id).updated_at, before.updated_at);
  // The one entry is the genre saved at the top. The second server publishes into the same list,
  // so this also shows that its refused saves published nothing.
  EXPECT_EQ(Published().size(), 1u);

  // Each workspace still saves its own project.
  EXPECT_EQ(Call("PATCH", path + "/config", defaults)["data"]["changed"], true);
  json own = CallOn(second_client, "POST", "/api/v1/projects", R"({"name":"第二"})");
  ASSERT_EQ(own["status"], 200) << own.dump();
  const std::string own_path = "/api/v1/projects/" + own["data"]["id"].get<std::string>();
  EXPECT_EQ(CallOn(second_client, "PATCH", own_path + "/config", defaults)["data"]["changed"],
            true);
  EXPECT_EQ(CallOn(second_client, "PUT", own_path + "/brief", R"({"tone":"冷峻"})")["status"], 200);
}

// The answer is the same 503 for a body that is not JSON and for a project that does not exist, so
// neither is examined before the refusal.
TEST_P(ProjectRoutesTest, TransfersAnswerUnavailable) {
  const std::string id = MustCreate("夜市");
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/v1/projects/import", "{}"},
           {"POST", "/api/v1/projects/import", "garbage"},
           {"GET", "/api/v1/projects/" + id + "/export", ""},
           {"GET", "/api/v1/projects/no-such-project/export", ""},
       }) {
    ExpectError(Call(method, path, body), 503, "文档只读期间暂不支持项目归档导入导出");
  }
}

TEST_P(ProjectRoutesTest, AccountBoundRequestsStayInTheirAccount) {
  const std::string mine = MustCreate("甲的项目", "acct-a");
  const std::string theirs = MustCreate("乙的项目", "acct-b");

  // Even with status=all the list holds the account's own project alone.
  EXPECT_EQ(Ids(Call("GET", "/api/v1/projects?status=all", "", "acct-a")),
            std::vector<std::string>{mine});
  // A metadata read says "project not found" where the refused writes below say "not found"; the
  // two texts are pinned separately.
  ExpectError(Call("GET", "/api/v1/projects/" + theirs + "/metadata", "", "acct-a"), 404,
              "project not found");
  EXPECT_EQ(Call("GET", "/api/v1/projects/" + mine + "/metadata", "", "acct-a")["status"], 200);

  // The guard passes (the project is writable); the account-bound write check is what
  // refuses, and another account's project answers as one that is not there.
  httpserver::testing::LogCapture logs;
  ExpectError(Call("PATCH", "/api/v1/projects/" + theirs, R"({"name":"抢来的"})", "acct-a"), 404,
              "not found");
  // A refusal of this kind is an ordinary answer and must not be logged as a failed request.
  EXPECT_FALSE(logs.Find("request failed"));
  ExpectError(Call("DELETE", "/api/v1/projects/" + theirs, "", "acct-a"), 404, "not found");
  // Row reads the registry directly, so it shows the other account's project whatever account the
  // requests carried.
  EXPECT_EQ(Row(theirs).name, "乙的项目");
  EXPECT_EQ(Row(theirs).status, "active");
  EXPECT_TRUE(Exists(ProjectsDir() + "/" + theirs));

  ExpectError(Call("PUT", "/api/v1/projects/" + theirs + "/brief", R"({"tone":"x"})", "acct-a"),
              404, "not found");
  // Read back as the owner: the tone is still empty, so the refused "x" was not saved.
  EXPECT_EQ(Call("GET", "/api/v1/projects/" + theirs + "/brief", "", "acct-b")["data"]["tone"], "");
  EXPECT_TRUE(Published().empty());
}

TEST_P(ProjectRoutesTest, LegacyProjectIsReadOnly) {
  // The row is put straight into the registry, since a project made through the create route is
  // writable and could not stand in for this one.
  PutRow("legacy-one", "旧项目", "2024-05-01T08:09:10Z", "active", "legacy-files");
  const std::string path = "/api/v1/projects/legacy-one";
  const std::string read_only = "旧项目为只读，仅支持查看、预览和导出";

  // Reads reach their handlers.
  json metadata = Call("GET", path + "/metadata");
  EXPECT_EQ(metadata["status"], 200) << metadata.dump();
  EXPECT_EQ(metadata["data"]["readOnly"], true);
  EXPECT_EQ(Call("GET", path + "/brief")["status"], 200);

  // Every write is refused by the guard before its handler runs.
  for (const auto& [method, suffix, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PATCH", "", R"({"name":"新"})"},
           {"DELETE", "", ""},
           {"POST", "/archive", ""},
           {"POST", "/restore", ""},
           {"DELETE", "/permanent", ""},
           {"PATCH", "/config", R"({"overview":{"categoryDefaults":{}}})"},
           {"PUT", "/brief", R"({"tone":"冷"})"},
       }) {
    // The same 403 for all seven shows the guard comes first: for an active managed project,
    // restore would answer 404 and permanent deletion 409.
    ExpectError(Call(method, path + suffix, body), 403, read_only);
  }
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(Row("legacy-one").name, "旧项目");
  EXPECT_EQ(Row("legacy-one").status, "active");

  // A write naming an unregistered project is the guard's too: 403 with the lookup's text,
  // not 404.
  json nobody = Call("POST", "/api/v1/projects/nobody/archive");
  EXPECT_EQ(nobody["status"], 403) << nobody.dump();
  EXPECT_EQ(nobody["message"], "record not found") << nobody.dump();
}

// The project rows answer from their handlers once added, stores or not (never the no-route
// 404), and stay out while they are not.
TEST(ProjectRowsTest, AnswerFromTheirGroupsOnceAdded) {
  routes::Handlers added;
  // With null stores the handlers that need one answer 500, while the transfers take no store and
  // answer 503 as usual. Neither is a 404, so each expected status shows that its path was
  // matched.
  added.feature_routes = {
      Routes(NewProjects(nullptr, nullptr, nullptr)), Routes(NewProjectConfigs(nullptr)),
      Routes(NewProjectBriefs(nullptr, nullptr)), Routes(NewProjectTransfers())};
  // Added without stores.
  routes::testing::ExpectRowsAnswerOnlyOnceAdded(
      added, {
                 {"GET", "/api/v1/projects", 500},
                 {"POST", "/api/v1/projects/import", 503},
                 {"GET", "/api/v1/projects/p1/export", 503},
                 {"PATCH", "/api/v1/projects/p1", 500},
                 {"DELETE", "/api/v1/projects/p1/permanent", 500},
                 {"GET", "/api/v1/projects/p1/config", 500},
                 {"PUT", "/api/v1/projects/p1/brief", 500},
             });
}

// Without this no TEST_P above would run. ProjectRowsTest is a plain TEST and runs once, with no
// engine.
INSTANTIATE_TEST_SUITE_P(Engines, ProjectRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::projects
