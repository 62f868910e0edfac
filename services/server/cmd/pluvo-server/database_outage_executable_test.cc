// A hosted web target whose PostgreSQL goes away, through the real executable: the database
// is reached through a loopback relay the test closes and opens again, so that the shared
// test server stays up for the other tests. An instance started while the database is away
// answers health 503 with the cause and becomes ready once it is back; an outage after the
// start makes API requests 503 "database unavailable" from the first one and health 503, and
// once the database is back everything written before is there and new writes work.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/url.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/tcp_relay.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::database_outage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::Clock;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::TcpRelay;
using pluvo::cmd::testing::WebAnswer;
using pluvo::cmd::testing::WebTargetTest;
using pluvo::commercialruntime::account::testing::BrowserSessionRecord;

constexpr char kCookie[] = "s=ada-outage";

class DatabaseOutageTest : public WebTargetTest {
 protected:
  void SetUp() override {
    WebTargetTest::SetUp();
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    business_.server().Get(
        "/api/auth/get-session", [](const httplib::Request& req, httplib::Response& res) {
          if (req.get_header_value("Cookie") != kCookie) {
            res.status = 401;
            return;
          }
          res.set_content(BrowserSessionRecord(Time::Now(), "user-ada").dump(), "application/json");
        });
    StartStandIns("pluvo-outage");
    Result<URL> url = ParseURL(pg_->url());
    PLUVO_ASSERT_OK(url);
    postgres_url_ = *url;
    postgres_port_ = pluvo::cmd::testing::ServerPort(*url);
  }

  // The web target on the test database through relay.
  std::vector<std::string> ThroughRelay(const TcpRelay& relay) {
    return WebEnv({"QUORVEL_DB_DRIVER=postgres",
                   "QUORVEL_POSTGRES_DSN=" + pluvo::cmd::testing::Through(postgres_url_, relay)});
  }

  // The health answer once want(answer) holds, or the last one seen.
  template <typename Pred>
  json HealthOnce(int port, Pred want, Clock::duration timeout = 60s) {
    json health;
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      health = Health(port);
      if (health.is_object() && want(health)) return health;
    }
    ADD_FAILURE() << "health never turned as expected; last: " << health.dump();
    return health;
  }
  static bool Ready(const json& health) { return health["data"].value("ready", false); }
  static bool NotReady(const json& health) {
    return health["data"].is_object() && !health["data"].value("ready", true);
  }

  std::unique_ptr<sqldb::testing::PostgresTestDatabase> pg_;
  URL postgres_url_;
  int postgres_port_ = 0;
};

TEST_F(DatabaseOutageTest, AnInstanceStartedWhileTheDatabaseIsAwayBecomesReadyOnceItIsBack) {
  TcpRelay relay(postgres_port_, /*open=*/false);
  Child child({"--workspace", Workspace()}, ThroughRelay(relay));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);

  // It answers meanwhile, naming the cause, and routes nothing.
  json waiting = HealthOnce(port_, NotReady);
  EXPECT_EQ(waiting["code"], 503) << waiting.dump();
  EXPECT_EQ(waiting["message"], "database unavailable") << waiting.dump();
  WebAnswer early = Call("GET", "/api/v1/projects", kCookie);
  EXPECT_EQ(early.status, 503) << early.raw;
  EXPECT_EQ(early.body["message"], "服务尚未就绪") << early.raw;
  EXPECT_TRUE(child.Alive());

  relay.Open();
  const auto back = Clock::now();
  HealthOnce(port_, Ready);
  EXPECT_LT(Clock::now() - back, 10s) << "ready only long after the database came back";
  WebAnswer listed = Call("GET", "/api/v1/projects", kCookie);
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

// What the start checks once the database is back still ends it: an instance started with
// another secrets key than the deployment's is refused then, and exits with the line.
TEST_F(DatabaseOutageTest, AnotherKeyWaitingForTheDatabaseIsRefusedOnceItIsBack) {
  {
    TcpRelay direct(postgres_port_, /*open=*/true);
    Child first({"--workspace", Workspace() + "-first"}, ThroughRelay(direct));
    const int port = BannerPort(first);
    ASSERT_GT(port, 0);
    HealthOnce(port, Ready);
    EXPECT_EQ(ExitCodeAfterSignal(first, SIGINT, 20s), 0) << first.Stderr();
  }
  TcpRelay relay(postgres_port_, /*open=*/false);
  std::vector<std::string> env = ThroughRelay(relay);
  env.push_back("QUORVEL_SECRETS_KEY=" + std::string(64, '8'));
  Child child({"--workspace", Workspace()}, Env(env));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  HealthOnce(port_, NotReady);

  relay.Open();
  std::optional<int> status = child.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still serving: " << child.Stderr();
  EXPECT_EQ(pluvo::cmd::testing::ExitCode(*status), 1) << child.Stderr();
  std::string err = child.Stderr();
  ASSERT_FALSE(err.empty());
  err.pop_back();
  const std::string last = err.substr(err.rfind('\n') + 1);
  EXPECT_NE(last.find("QUORVEL_SECRETS_KEY"), std::string::npos) << child.Stderr();
}

TEST_F(DatabaseOutageTest, AnOutageAnswers503UntilTheDatabaseIsBackWithNothingLost) {
  TcpRelay relay(postgres_port_, /*open=*/true);
  Child child({"--workspace", Workspace()}, ThroughRelay(relay));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  HealthOnce(port_, Ready);
  WebAnswer made = Call("POST", "/api/v1/projects", kCookie, {{"name", "夜市"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string before = made.body["data"].value("id", "");

  // Asked at once, before the watch's next probe: the first request that meets the outage
  // answers it, and health knows it from then on.
  relay.Close();
  struct Request {
    const char* method;
    std::string path;
    json body;
  };
  const Request requests[] = {
      {"GET", "/api/v1/projects", nullptr},
      {"POST", "/api/v1/projects", {{"name", "灯笼"}}},
      {"GET", "/api/v1/projects/" + before + "/brief", nullptr},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    WebAnswer answer = Call(r.method, r.path, kCookie, r.body);
    EXPECT_EQ(answer.status, 503) << answer.raw;
    EXPECT_EQ(answer.body["message"], "database unavailable") << answer.raw;
    EXPECT_FALSE(answer.retry_after.empty()) << "a 503 says when to ask again";
  }
  const json down = Health(port_);
  EXPECT_TRUE(NotReady(down)) << down.dump();
  EXPECT_EQ(down["code"], 503) << down.dump();
  EXPECT_EQ(down["message"], "database unavailable") << down.dump();

  relay.Open();
  HealthOnce(port_, Ready);
  WebAnswer listed = Call("GET", "/api/v1/projects", kCookie);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_NE(listed.raw.find(before), std::string::npos) << listed.raw;
  EXPECT_EQ(listed.raw.find("灯笼"), std::string::npos) << "a refused write was kept";
  WebAnswer after = Call("POST", "/api/v1/projects", kCookie, {{"name", "灯笼"}});
  EXPECT_EQ(after.status, 200) << after.raw;
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

// While the database takes no new connection and the instance's open ones still work, writes
// that need more connections than it holds meet the refusal at any step: every write is
// answered 200 and kept, or 503 with Retry-After and not kept.
TEST_F(DatabaseOutageTest, AWriteAnswered503WhileNoNewConnectionCanBeMadeIsNotKept) {
  TcpRelay relay(postgres_port_, /*open=*/true);
  Child child({"--workspace", Workspace()}, ThroughRelay(relay));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  HealthOnce(port_, Ready);
  WebAnswer made = Call("POST", "/api/v1/projects", kCookie, {{"name", "夜市"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string project = "/api/v1/projects/" + made.body["data"].value("id", "");

  relay.Refuse();
  struct Write {
    std::string path, name;
    json body;
    int status = 0;
    std::string raw, retry_after;
  };
  std::vector<Write> writes;
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    writes.push_back({"/api/v1/projects", "项目-" + n, {{"name", "项目-" + n}}});
    writes.push_back(
        {project + "/workspace/documents",
         "文档-" + n,
         {{"title", "文档-" + n}, {"content", "# 开场\n"}, {"category", "storyboard"}}});
    writes.push_back({project + "/workspace/folders", "目录-" + n, {{"name", "目录-" + n}}});
  }
  std::vector<std::thread> clients;
  for (Write& write : writes) {
    clients.emplace_back([&, w = &write] {
      WebAnswer answer = Call("POST", w->path, kCookie, w->body);
      w->status = answer.status;
      w->raw = answer.raw.substr(0, 300);
      w->retry_after = answer.retry_after;
    });
  }
  for (std::thread& c : clients) c.join();
  // Health tells what the requests met: no new connection.
  const json refusing = HealthOnce(port_, NotReady);
  EXPECT_EQ(refusing["message"], "database unavailable") << refusing.dump();

  relay.Open();
  HealthOnce(port_, Ready);
  const std::string listed = Call("GET", "/api/v1/projects", kCookie).raw +
                             Call("GET", project + "/workspace/documents", kCookie).raw +
                             Call("GET", project + "/workspace/folders", kCookie).raw;
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    const bool kept = listed.find("\"" + w.name + "\"") != std::string::npos;
    if (w.status == 200) {
      EXPECT_TRUE(kept) << "answered 200, not kept";
      continue;
    }
    EXPECT_EQ(w.status, 503) << w.raw;
    EXPECT_FALSE(w.retry_after.empty()) << w.raw;
    EXPECT_FALSE(kept) << "answered " << w.status << " and kept: " << w.raw;
  }
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::database_outage
