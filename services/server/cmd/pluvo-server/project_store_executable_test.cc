// The project store of the real executable under the faults a user or an attacker can
// cause: input too large to store, requests for projects deleted meanwhile, and SIGKILL in
// the middle of bursts of creates and renames, round after round.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/serve_child.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::Clock;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using namespace std::chrono_literals;

struct StoreAnswer {
  int status = 0;  // 0 when no answer came
  json body;
};

StoreAnswer StoreCall(int port, const std::string& method, const std::string& path,
                      const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(10, 0);
  httplib::Result res = [&] {
    if (method == "POST") return client.Post(path, body, "application/json");
    if (method == "PATCH") return client.Patch(path, body, "application/json");
    if (method == "DELETE") return client.Delete(path);
    return client.Get(path);
  }();
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

std::string BurstName(int round, int writer, int i) {
  return "burst " + std::to_string(round) + "-" + std::to_string(writer) + "-" + std::to_string(i);
}

// Listed name by id, every status.
std::map<std::string, std::string> Listed(int port) {
  StoreAnswer list = StoreCall(port, "GET", "/api/v1/projects?status=all");
  std::map<std::string, std::string> names;
  if (list.status != 200) {
    ADD_FAILURE() << list.status << " " << list.body.dump();
    return names;
  }
  for (const json& p : list.body["data"]["projects"]) names[p["id"]] = p["name"];
  return names;
}

class ProjectStoreServeTest : public ServeTest {
 protected:
  std::unique_ptr<Child> Start() {
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, Env());
    port_ = BannerPort(*child);
    return child;
  }
  void Stop(std::unique_ptr<Child> child) {
    EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 10s), 0) << child->Stderr();
  }
  std::string ProjectsDir() const { return Workspace() + "/projects"; }
  int port_ = 0;
};

TEST_F(ProjectStoreServeTest, TooLargeToStoreIsRefusedAndDeletedProjectsAreNotFound) {
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  StoreAnswer created = StoreCall(port_, "POST", "/api/v1/projects", R"({"name":"夜市"})");
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::string id = created.body["data"]["id"];
  const std::string base = "/api/v1/projects/" + id;
  const std::string huge((4 << 20) + (1 << 19), 'n');
  const std::string too_large = "项目名称、简介或配置过长，无法保存，请缩短后重试";

  const struct {
    std::string what;
    std::string method;
    std::string path;
    std::string body;
  } refused[] = {
      {"create with the name", "POST", "/api/v1/projects", json{{"name", huge}}.dump()},
      {"create with the description", "POST", "/api/v1/projects",
       json{{"name", "x"}, {"description", huge}}.dump()},
      {"rename", "PATCH", base, json{{"name", huge}}.dump()},
      {"configuration", "PATCH", base + "/config",
       json{{"overview", {{"categoryDefaults", {{"script", huge}}}}}}.dump()},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    StoreAnswer a = StoreCall(port_, r.method, r.path, r.body);
    EXPECT_EQ(a.status, 400) << a.body.dump().substr(0, 300);
    EXPECT_EQ(a.body["message"], too_large);
  }
  EXPECT_EQ(Listed(port_), (std::map<std::string, std::string>{{id, "夜市"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(ProjectsDir()), fs::directory_iterator()), 1);

  // The project keeps working, across a restart too.
  Stop(std::move(child));
  child = Start();
  StoreAnswer config = StoreCall(port_, "GET", base + "/config");
  ASSERT_EQ(config.status, 200) << config.body.dump();
  EXPECT_EQ(config.body["data"]["name"], "夜市");
  EXPECT_EQ(StoreCall(port_, "PATCH", base, R"({"name":"夜市二"})").status, 200);
  EXPECT_EQ(StoreCall(port_, "GET", base + "/config").body["data"]["name"], "夜市二");

  // Trashed, then deleted for good: its configuration is not found.
  ASSERT_EQ(StoreCall(port_, "DELETE", base).status, 200);
  ASSERT_EQ(StoreCall(port_, "DELETE", base + "/permanent").status, 200);
  const struct {
    std::string method;
    std::string path;
  } gone[] = {
      {"GET", base + "/config"},
      {"GET", "/api/v1/projects/project-00000000deadbeef/config"},
  };
  for (const auto& g : gone) {
    StoreAnswer a = StoreCall(port_, g.method, g.path);
    EXPECT_EQ(a.status, 404) << g.method << " " << g.path << ": " << a.body.dump();
    EXPECT_EQ(a.body["message"], "项目不存在") << g.method << " " << g.path;
  }
  Stop(std::move(child));
}

// Whatever a kill interrupts, the next start leaves no half-made creation, no temporary
// file and no name that differs between the listing and the manifest, and loses nothing
// that was acknowledged.
TEST_F(ProjectStoreServeTest, KillsInBurstsOfCreatesAndRenamesLeaveAConsistentStore) {
  constexpr int kRounds = 20;
  std::mutex mu;
  std::set<std::string> answered;  // creates that answered 200
  std::vector<std::string> known;  // the same, in order, for the renamers to pick from
  // How often a start found something to clear up, to show the kills hit where it matters.
  std::map<std::string, int> cleared = {{"uncommitted project creation rolled back", 0},
                                        {"stray temporary files removed", 0},
                                        {"project manifest repaired from the registry", 0}};
  auto count_cleared = [&](const std::string& log) {
    for (auto& [message, n] : cleared) {
      for (size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
        ++n;
      }
    }
  };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<Child> child = Start();
    ASSERT_GT(port_, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> creates{0};
    std::atomic<int> renames{0};
    std::vector<std::thread> clients;
    for (int w = 0; w < 4; ++w) {
      clients.emplace_back([&, w] {
        for (int i = 0; !stop; ++i) {
          const std::string name = BurstName(round, w, i);
          StoreAnswer a = StoreCall(port_, "POST", "/api/v1/projects", json{{"name", name}}.dump());
          if (a.status != 200) continue;
          std::lock_guard lock(mu);
          const std::string id = a.body["data"]["id"];
          answered.insert(id);
          known.push_back(id);
          ++creates;
        }
      });
    }
    for (int w = 0; w < 3; ++w) {
      clients.emplace_back([&, w] {
        std::mt19937 pick(round * 10 + w);
        for (int i = 0; !stop; ++i) {
          std::string id;
          {
            std::lock_guard lock(mu);
            if (!known.empty()) id = known[pick() % known.size()];
          }
          if (id.empty()) {
            std::this_thread::yield();
            continue;
          }
          StoreAnswer a = StoreCall(port_, "PATCH", "/api/v1/projects/" + id,
                                    json{{"name", "renamed " + BurstName(round, w, i)}}.dump());
          if (a.status == 200) ++renames;
        }
      });
    }
    // Kill once the burst is well under way, at a point that differs from round to round.
    const int want = 6 + round % 5;
    const auto deadline = Clock::now() + 10s;
    while ((creates < want || renames < want) && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    child->Signal(SIGKILL);
    child->Wait(5s);
    count_cleared(child->Stderr());
    stop = true;
    for (std::thread& t : clients) t.join();
    ASSERT_GE(creates.load(), want) << child->Stderr();
  }

  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  for (const auto& [message, n] : cleared) RecordProperty(message, n);

  // The database projects' directories are cleaned up on a thread of their own once the
  // server answers, so the stray files may take a moment to go.
  auto stray_files = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Workspace(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind(".quorvel-write-", 0) == 0) {
        found.push_back(it->path());
      }
    }
    // A directory that went while it was walked says nothing: walk again.
    if (ec) found.push_back("(walk interrupted: " + ec.message() + ")");
    return found;
  };
  std::vector<fs::path> stray = stray_files();
  for (const auto until = Clock::now() + 20s; !stray.empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    stray = stray_files();
  }
  for (const fs::path& path : stray) ADD_FAILURE() << "stray temporary file left: " << path;
  for (const fs::directory_entry& e : fs::directory_iterator(ProjectsDir())) {
    const fs::path marker = e.path() / ".quorvel-pluvo" / "project-create-pending";
    // A creation over HTTP carries no operation id, so no marker may be left at all.
    EXPECT_FALSE(fs::exists(marker)) << marker;
  }
  const std::map<std::string, std::string> listed = Listed(port_);
  for (const auto& [id, name] : listed) {
    StoreAnswer config = StoreCall(port_, "GET", "/api/v1/projects/" + id + "/config");
    ASSERT_EQ(config.status, 200) << id << ": " << config.body.dump();
    EXPECT_EQ(config.body["data"]["name"], name) << id;
  }
  for (const std::string& id : answered) EXPECT_TRUE(listed.count(id)) << id << " was lost";
  Stop(std::move(child));
}

}  // namespace
