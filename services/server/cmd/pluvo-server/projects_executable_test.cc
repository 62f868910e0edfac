// Drives the project API of the real executable over loopback HTTP: the lifecycle of one
// project, a project directory placed by hand and found after a restart, one reopened from
// outside the workspace, and a burst of creates cut short by SIGKILL.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::Clock;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

// The result of one request. A status of 0 with a null body means that no HTTP answer came at all,
// which is what callers see once the server has been killed. A body that is not JSON becomes a
// discarded value instead of an exception. Headers are kept so that a test can check that one is
// absent.
struct Answer {
  int status = 0;
  json body;
  httplib::Headers headers;
};

// Sends one request on a connection of its own, so calls from several threads share no client. The
// body goes out only with POST, PATCH and PUT, and a method that is not named here is sent as GET.
Answer Call(int port, const std::string& method, const std::string& path,
            const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Result res = [&] {
    if (method == "POST") return client.Post(path, body, "application/json");
    if (method == "PATCH") return client.Patch(path, body, "application/json");
    if (method == "PUT") return client.Put(path, body, "application/json");
    if (method == "DELETE") return client.Delete(path);
    return client.Get(path);
  }();
  // A refused or broken connection is turned into the default Answer, so a writer thread that
  // outlives the server sees a status other than 200 and carries on.
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false), res->headers};
}

// Collects the ids from one listing. An empty status sends "status=", which leaves trashed
// projects out. When the listing fails, the test is marked as failed and an empty set comes back,
// so a caller that expects no projects cannot pass by accident.
std::set<std::string> ListedIDs(int port, const std::string& status = "all") {
  Answer list = Call(port, "GET", "/api/v1/projects?status=" + status);
  std::set<std::string> ids;
  if (list.status != 200) {
    ADD_FAILURE() << list.status << " " << list.body.dump();
    return ids;
  }
  for (const json& p : list.body["data"]["projects"]) ids.insert(p["id"].get<std::string>());
  return ids;
}

// Runs the server on the fixture's workspace. A test may call Start again after the earlier
// process has ended, and the new process then finds the same files and database, which is how the
// restart tests work.
class ProjectsServeTest : public ServeTest {
 protected:
  // Stores the port read from the startup banner in port_, replacing the one of an earlier run, so
  // requests after a restart reach the new process. The child is returned even when no usable port
  // was read, hence the check that port_ is above 0 after a start.
  std::unique_ptr<Child> Start() {
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child);
    return child;
  }
  // Takes ownership, so the child object is gone when this returns. A clean stop means exit code 0
  // within 10 seconds of SIGINT; anything else fails the test and prints the server's log.
  void Stop(std::unique_ptr<Child> child) {
    EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 10s), 0) << child->Stderr();
  }
  int port_ = 0;
};

// The steps build on each other: the project is created, renamed, trashed and restored, and its
// brief and configuration are written only once it is active again.
TEST_F(ProjectsServeTest, OneProjectThroughItsLifecycle) {
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);

  Answer created = Call(port_, "POST", "/api/v1/projects", R"({"name":"Night Market"})");
  ASSERT_EQ(created.status, 200) << created.body.dump() << child->Stderr();
  const std::string id = created.body["data"]["id"];
  // The generated id is "project-" and exactly 16 lowercase hex digits, for example
  // project-0123456789abcdef.
  EXPECT_TRUE(std::regex_match(id, std::regex("project-[0-9a-f]{16}"))) << id;
  EXPECT_EQ(created.body["data"]["name"], "Night Market");
  // The answer to a create carries no status field, while the answers to trashing and restoring
  // below do.
  EXPECT_FALSE(created.body["data"].contains("status")) << created.body.dump();
  EXPECT_TRUE(std::filesystem::exists(created.body["data"]["projectDir"].get<std::string>() +
                                      "/project.media.json"));
  EXPECT_EQ(ListedIDs(port_, ""), std::set<std::string>{id});

  // A field the route does not declare refuses the whole request. Listing every status afterwards
  // shows that the valid name beside it did not create a project either.
  Answer undeclared = Call(port_, "POST", "/api/v1/projects", R"({"name":"x","colour":"red"})");
  EXPECT_EQ(undeclared.status, 400) << undeclared.body.dump();
  EXPECT_EQ(ListedIDs(port_), std::set<std::string>{id});

  const std::string base = "/api/v1/projects/" + id;
  Answer renamed = Call(port_, "PATCH", base, R"({"name":"Night Market II"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
  EXPECT_EQ(renamed.body["data"]["name"], "Night Market II");

  // Permanent deletion is reached only through the trash, so an active project answers 409. The
  // trashing and restoring that follow also show that the refusal left the project in place.
  Answer permanent_active = Call(port_, "DELETE", base + "/permanent");
  EXPECT_EQ(permanent_active.status, 409);
  EXPECT_EQ(permanent_active.body["message"], "项目未在垃圾箱中") << permanent_active.body.dump();

  Answer trashed = Call(port_, "DELETE", base);
  ASSERT_EQ(trashed.status, 200) << trashed.body.dump();
  EXPECT_EQ(trashed.body["data"]["status"], "trashed");
  // The project still exists here, but the listing without a status hides it while it is in the
  // trash.
  EXPECT_TRUE(ListedIDs(port_, "").empty());

  Answer restored = Call(port_, "POST", base + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body.dump();
  EXPECT_EQ(restored.body["data"]["status"], "active");

  Answer brief = Call(port_, "PUT", base + "/brief", R"({"tone":"warm","genre":"drama"})");
  ASSERT_EQ(brief.status, 200) << brief.body.dump();
  // The brief is read back with a separate request, so the check covers what was stored and not
  // just what the write answered.
  Answer brief_read = Call(port_, "GET", base + "/brief");
  ASSERT_EQ(brief_read.status, 200);
  EXPECT_EQ(brief_read.body["data"]["tone"], "warm");
  EXPECT_EQ(brief_read.body["data"]["genre"], "drama");

  Answer config = Call(port_, "PATCH", base + "/config",
                       R"({"overview":{"categoryDefaults":{"script":"第一集"}}})");
  ASSERT_EQ(config.status, 200) << config.body.dump();
  Answer config_read = Call(port_, "GET", base + "/config");
  ASSERT_EQ(config_read.status, 200);
  EXPECT_EQ(config_read.body["data"]["projectId"], id);
  EXPECT_EQ(config_read.body["data"]["overview"]["categoryDefaults"]["script"], "第一集")
      << config_read.body.dump();

  Stop(std::move(child));
}

TEST_F(ProjectsServeTest, AProjectDirectoryPlacedByHandIsRegisteredAfterARestart) {
  // The directory has to be added while no server is running, so that it is the next start that
  // discovers it.
  Stop(Start());  // lays the workspace out

  const std::string dir = Workspace() + "/projects/handmade";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server starts. The empty projectId makes the id fall back to the directory name,
  // "handmade", and the spaces around the name are expected to be trimmed.
  std::ofstream(dir + "/project.media.json")
      << R"({"schemaVersion":2,"projectId":"","name":" Handmade ","description":"by hand",)"
      << R"("createdAt":"2026-01-02T03:04:05Z"})";

  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  Answer list = Call(port_, "GET", "/api/v1/projects");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  // The size is asserted before the first element is used, because indexing an empty JSON array
  // here would append a null entry instead of failing.
  ASSERT_EQ(list.body["data"]["projects"].size(), 1u) << list.body.dump();
  const json& p = list.body["data"]["projects"][0];
  EXPECT_EQ(p["id"], "handmade");
  EXPECT_EQ(p["name"], "Handmade");
  EXPECT_EQ(p["description"], "by hand");
  EXPECT_EQ(p["storageMode"], "legacy-files");
  EXPECT_EQ(p["readOnly"], true);
  EXPECT_TRUE(child->WaitForStderr("filesystem workspace projects recovered", 10s))
      << child->Stderr();

  // Read-only: a write is refused before any handler runs.
  Answer rename = Call(port_, "PATCH", "/api/v1/projects/handmade", R"({"name":"x"})");
  EXPECT_EQ(rename.status, 403) << rename.body.dump();
  Stop(std::move(child));
}

// Unlike the directory placed by hand, this one lies outside the workspace and is registered by a
// request, without a restart. Its non-ASCII path must come back unchanged in projectDir.
TEST_F(ProjectsServeTest, AProjectDirectoryElsewhereIsReopenedReadOnly) {
  const std::string dir = dir_ + "/elsewhere/夜市";
  std::filesystem::create_directories(dir + "/work");
  std::filesystem::create_directories(dir + "/library");
  // This manifest names its own projectId, so the project is listed as "old-night-market" and not
  // under its directory name.
  std::ofstream(dir + "/project.media.json")
      << R"({"schemaVersion":2,"projectId":"old-night-market","name":"旧夜市",)"
      << R"("description":"老的","createdAt":"2023-01-02T03:04:05Z"})";
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);

  const std::string body = json{{"directory", dir}}.dump();
  Answer reopened = Call(port_, "POST", "/api/v1/projects/reopen", body);
  ASSERT_EQ(reopened.status, 200) << reopened.body.dump() << child->Stderr();
  // This refers into the first answer, which stays alive to the end of the test, so its updatedAt
  // can still be compared with the second answer's.
  const json& p = reopened.body["data"]["project"];
  EXPECT_EQ(p["id"], "old-night-market");
  EXPECT_EQ(p["name"], "旧夜市");
  EXPECT_EQ(p["projectDir"], dir);
  EXPECT_EQ(p["storageMode"], "legacy-files");
  EXPECT_EQ(p["readOnly"], true);
  // The library directory was created empty, so each count is 0 and both lists are empty. The
  // whole object is compared, so an additional field would fail the test too.
  EXPECT_EQ(reopened.body["data"]["assets"], json({{"records", 0},
                                                   {"folders", 0},
                                                   {"links", 0},
                                                   {"issues", json::array()},
                                                   {"unresolvedLinks", json::array()}}));
  EXPECT_EQ(ListedIDs(port_, ""), std::set<std::string>{"old-night-market"});

  // Again: the same project, the stored row as it was.
  Answer again = Call(port_, "POST", "/api/v1/projects/reopen", body);
  ASSERT_EQ(again.status, 200) << again.body.dump();
  // An unchanged updatedAt shows that reopening the same directory did not rewrite the row.
  EXPECT_EQ(again.body["data"]["project"]["updatedAt"], p["updatedAt"]);

  Answer rename = Call(port_, "PATCH", "/api/v1/projects/old-night-market", R"({"name":"x"})");
  EXPECT_EQ(rename.status, 403) << rename.body.dump();
  // Only an absolute directory is accepted; a bare name is refused with 400.
  Answer relative = Call(port_, "POST", "/api/v1/projects/reopen", R"({"directory":"夜市"})");
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.body["message"], "invalid catalog data") << relative.body.dump();
  Stop(std::move(child));
}

// Four writers create projects until the server is killed under them. The promise tested runs one
// way: each create that answered 200 must be listed after the restart.
TEST_F(ProjectsServeTest, CreatesThatAnsweredSurviveAKillInTheMiddleOfABurst) {
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);

  // Guards answered, which the writers fill while the main thread polls its size.
  std::mutex mu;
  std::set<std::string> answered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // The loop does not end when the server dies. Calls then come back with status 0 and are
      // skipped until stop is set.
      for (int i = 0; !stop; ++i) {
        Answer a =
            Call(port_, "POST", "/api/v1/projects",
                 json{{"name", "burst " + std::to_string(w) + "-" + std::to_string(i)}}.dump());
        // Only acknowledged creates are recorded. One cut off before its answer may turn up after
        // the restart or not, and both outcomes are accepted.
        if (a.status == 200) {
          std::lock_guard lock(mu);
          answered.insert(a.body["data"]["id"].get<std::string>());
        }
      }
    });
  }
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      // The lock ends with this block, so the writers are not held up while the main thread
      // sleeps.
      if (answered.size() >= 30) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The kill comes while the writers are still sending, so it can land in the middle of a create.
  // SIGKILL cannot be caught, so the server has no chance to finish or tidy up.
  child->Signal(SIGKILL);
  child->Wait(5s);
  stop = true;
  // Joining first makes it sound to read answered without the lock below, and to let Start change
  // port_, which the writers were reading.
  for (std::thread& t : writers) t.join();
  ASSERT_GE(answered.size(), 30u);

  child = Start();
  ASSERT_GT(port_, 0);
  Answer list = Call(port_, "GET", "/api/v1/projects?status=all");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  std::set<std::string> listed;
  for (const json& p : list.body["data"]["projects"]) {
    const std::string id = p["id"];
    listed.insert(id);
    // Whatever is listed is whole: its directory and manifest exist, it is writable.
    EXPECT_TRUE(std::regex_match(id, std::regex("project-[0-9a-f]{16}"))) << id;
    EXPECT_TRUE(std::filesystem::exists(p["projectDir"].get<std::string>() + "/project.media.json"))
        << id;
    EXPECT_EQ(p["readOnly"], false) << id;
  }
  // There is no check in the other direction: with 30 answered and 32 listed the test passes, as
  // two creates may have been stored before their answers were lost.
  for (const std::string& id : answered) EXPECT_TRUE(listed.count(id)) << id << " was lost";
  Stop(std::move(child));
}

// What the project routes answer for a project that is not there, and for one named in
// another spelling of its id, on either database of the desktop target: a write is refused by
// the read-only guard with the lookup's text, and each read answers as its own design gives.
class ProjectAnswersServeTest : public ServeTest,
                                public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    // The parameter is a const char*, so it is made a std::string to compare the text and not the
    // pointers.
    if (std::string(GetParam()) == "postgres") {
      PLUVO_POSTGRES_TEST_SETUP(pg_);
      // The environment is built during setup because the database address is known only once the
      // test database exists.
      env_ = Env({"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + pg_->url()});
    } else {
      env_ = Env();
    }
  }
  // Set only in the postgres case. The fixture owns it, so it outlives the child, which is local
  // to the test body.
  std::unique_ptr<pluvo::sqldb::testing::PostgresTestDatabase> pg_;
  std::vector<std::string> env_;
};

TEST_P(ProjectAnswersServeTest, AProjectThatIsNotThereGetsEachRoutesOwnAnswer) {
  Child child({"--workspace", Workspace()}, env_);
  const int port = BannerPort(child);
  ASSERT_GT(port, 0) << child.Stderr();
  Answer created = Call(port, "POST", "/api/v1/projects", R"({"name":"Guarded"})");
  ASSERT_EQ(created.status, 200) << created.body.dump() << child.Stderr();
  const std::string id = created.body["data"]["id"];
  // This id has the shape of a generated one, so the answers below come from a project that is
  // missing and not from a malformed id.
  const std::string ghost = "/api/v1/projects/project-00000000deadbeef";

  struct Write {
    std::string method, path, body;
  };
  // These writes go to quite different routes, yet each gets the same 403 and text, because the
  // guard answers before the route's own handler.
  for (const Write& write :
       std::vector<Write>{{"PATCH", ghost, R"({"name":"x"})"},
                          {"PUT", ghost + "/brief", R"({"tone":"x"})"},
                          {"DELETE", ghost + "/permanent", ""},
                          {"POST", ghost + "/workspace/documents", R"({"title":"x"})"},
                          {"POST", ghost + "/agent/sessions", "{}"}}) {
    SCOPED_TRACE(write.method + " " + write.path);
    Answer refused = Call(port, write.method, write.path, write.body);
    EXPECT_EQ(refused.status, 403) << refused.body.dump();
    EXPECT_EQ(refused.body["message"], "record not found") << refused.body.dump();
  }

  // Reads are not refused by the guard. A missing project reads as an empty brief and an empty
  // list of sections, both with 200, while its metadata answers 404.
  Answer brief = Call(port, "GET", ghost + "/brief");
  EXPECT_EQ(brief.status, 200) << brief.body.dump();
  EXPECT_EQ(brief.body["data"]["tone"], "") << brief.body.dump();
  Answer sections = Call(port, "GET", ghost + "/workspace/sections");
  EXPECT_EQ(sections.status, 200) << sections.body.dump();
  EXPECT_EQ(sections.body["data"]["sections"], json::array()) << sections.body.dump();
  // The second path names the real project in its query and an unknown one in its path. It must
  // still answer 404, so the query does not override the path.
  for (const std::string& path :
       {ghost + "/metadata", "/api/v1/projects/x/metadata?projectId=" + id}) {
    Answer metadata = Call(port, "GET", path);
    EXPECT_EQ(metadata.status, 404) << path << " " << metadata.body.dump();
    EXPECT_EQ(metadata.body["message"], "project not found") << path;
  }
  // Closed in this edition whatever the id, and asking again changes nothing.
  Answer exported = Call(port, "GET", "/api/v1/projects/anything/export");
  EXPECT_EQ(exported.status, 503) << exported.body.dump();
  EXPECT_EQ(exported.body["message"], "文档只读期间暂不支持项目归档导入导出");
  EXPECT_EQ(exported.headers.count("Retry-After"), 0u);

  // "project 0123…" cleans to "project-0123…": the guard and the handler mean one project.
  const std::string spelled =
      "/api/v1/projects/project%20" + id.substr(std::string("project-").size());
  Answer config = Call(port, "GET", spelled + "/config");
  EXPECT_EQ(config.status, 200) << config.body.dump();
  EXPECT_EQ(config.body["data"]["projectId"], id) << config.body.dump();
  Answer saved = Call(port, "PUT", spelled + "/brief", R"({"tone":"warm"})");
  EXPECT_EQ(saved.status, 200) << saved.body.dump();
  // Reading under the normal id shows that the write through the other spelling reached this
  // project and did not create a brief under a second key.
  EXPECT_EQ(Call(port, "GET", "/api/v1/projects/" + id + "/brief").body["data"]["tone"], "warm");

  // A library or prompt write naming a project or a pack that is not there.
  const std::string use = R"({"operationId":"op-use-1","projectId":"project-00000000deadbeef",)"
                          R"("assetIds":["asset-1"]})";
  // The project is named in the body here and not in the path, and the answer is 404 with its own
  // message instead of the guard's 403.
  Answer used = Call(port, "POST", "/api/v1/asset-catalog/use", use);
  EXPECT_EQ(used.status, 404) << used.body.dump();
  EXPECT_EQ(used.body["message"], "项目不存在") << used.body.dump();
  Answer category =
      Call(port, "POST", "/api/v1/prompt-categories", R"({"id":"look","packId":"no-such-pack"})");
  EXPECT_EQ(category.status, 404) << category.body.dump();
  EXPECT_EQ(category.body["message"], "prompt pack not found: no-such-pack") << category.body.dump();

  // A key for a connection profile the settings do not hold is the request's fault.
  Answer key = Call(port, "DELETE", "/api/v1/settings/model-connections/profiles/nobody/api-key");
  EXPECT_EQ(key.status, 400) << key.body.dump();
  EXPECT_EQ(key.body["message"], "model connection is not configured") << key.body.dump();

  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0) << child.Stderr();
}

// Runs the suite once for each database and uses the parameter as the test name's suffix, so a
// failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Databases, ProjectAnswersServeTest,
                         ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
