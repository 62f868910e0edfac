// What one browser request of the hosted web target costs the business service, through the
// real executable: the loopback stand-in signs the browser in, lists the account's billing
// sources and models, and issues the model credential, and counts every call. A request asks
// for the browser's session once and for the account's model list at most once, however many
// of its steps need them, and the agent run a message starts acts on what its request asked,
// so a chat message costs at most six calls in all; an open event stream still asks again on
// its own schedule, so a signed-out browser loses it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::web_account_calls {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::EventStream;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ResponsesText;
using pluvo::cmd::testing::WebAnswer;
using pluvo::cmd::testing::WebTargetTest;
using pluvo::commercialruntime::account::testing::BrowserSessionRecord;
using pluvo::commercialruntime::account::testing::Envelope;

constexpr char kCookie[] = "s=ada-cookie-5d2e";
constexpr char kSubject[] = "user-ada";
constexpr char kBucket[] = "pluvo-calls";
constexpr char kModel[] = "quorvel/text-1";
constexpr char kSessionLookup[] = "GET /api/auth/get-session";
constexpr char kModelList[] = "GET /api/v1/models/user";
constexpr char kModelAnswer[] = "POST /api/v1/responses";
constexpr char kGenerationCatalog[] = "GET /ai/api/v1/generation/catalog";

class WebAccountCallsTest : public WebTargetTest {
 protected:
  void SetUp() override {
    WebTargetTest::SetUp();
    business_.server().Get(
        "/api/auth/get-session", [this](const httplib::Request& req, httplib::Response& res) {
          if (req.get_header_value("Cookie") != kCookie || signed_out_) {
            res.status = 401;
            return;
          }
          res.set_content(BrowserSessionRecord(Time::Now(), kSubject).dump(), "application/json");
        });
    // The account's one billing source, which the test may withdraw.
    business_.server().Get("/api/v1/account/benefit-sources",
                           [this](const httplib::Request&, httplib::Response& res) {
                             Envelope(res, json::array({{{"key", "personal"},
                                                         {"name", "Me"},
                                                         {"role", "owner"},
                                                         {"available", !source_withdrawn_.load()},
                                                         {"reason", nullptr}}}));
                           });
    business_.server().Post("/api/v1/agent/web/credentials", [](const httplib::Request&,
                                                                httplib::Response& res) {
      Envelope(res,
               {{"subjectId", kSubject}, {"accessToken", "run-credential-ada"}, {"expiresIn", 60}});
    });
    business_.server().Get("/api/v1/models/user", [](const httplib::Request&,
                                                     httplib::Response& res) {
      namespace q = ::pluvo::providers::quorvel::testing;
      const q::Json item = {{"id", "text-1"}, {"name", "Text one"}, {"generation", q::TextModel()}};
      res.set_content(q::Json{{"data", {item}}}.dump(), "application/json");
    });
    business_.server().Post(R"(/api/v1/(.*)responses)",
                            [](const httplib::Request&, httplib::Response& res) {
                              res.set_content(ResponsesText("灯笼亮了。"), "text/event-stream");
                            });
    StartStandIns(kBucket);
  }

  WebAnswer Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return WebTargetTest::Call(method, path, kCookie, body);
  }

  // The calls the business service received while fn ran: the count of each kind, and all
  // of them in order for the failure message.
  struct Calls {
    std::map<std::string, int> counts;
    std::string seen;
    int operator[](const std::string& kind) const {
      auto it = counts.find(kind);
      return it == counts.end() ? 0 : it->second;
    }
  };
  Calls SeenSince(size_t from) {
    Calls out;
    const std::vector<commercialruntime::testing::SeenRequest> seen = business_.seen();
    for (size_t i = from; i < seen.size(); ++i) {
      const std::string kind = seen[i].method + " " + seen[i].path;
      ++out.counts[kind];
      out.seen += "\n  " + kind;
    }
    return out;
  }
  template <typename Fn>
  Calls Counted(Fn&& fn) {
    const size_t from = business_.seen().size();
    fn();
    return SeenSince(from);
  }

  // The project's path and its new agent session's path.
  std::pair<std::string, std::string> NewSession() {
    WebAnswer project = Call("POST", "/api/v1/projects", {{"name", "夜市"}});
    EXPECT_EQ(project.status, 200) << project.raw;
    const std::string project_path = "/api/v1/projects/" + project.body["data"].value("id", "");
    const std::string sessions = project_path + "/agent/sessions";
    WebAnswer session = Call("POST", sessions, json::object());
    EXPECT_EQ(session.status, 200) << session.raw;
    return {project_path, sessions + "/" + session.body["data"].value("sessionId", "")};
  }

  std::atomic<bool> signed_out_{false};
  std::atomic<bool> source_withdrawn_{false};
};

TEST_F(WebAccountCallsTest, ARequestAsksForTheSessionOnceAndForTheModelListAtMostOnce) {
  Child child({"--workspace", Workspace()},
              WebEnv({"QUORVEL_EVENT_STREAM_ACCOUNT_CHECK_SECONDS=3600"}));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  const auto [project, base] = NewSession();

  // The chat's picker reads the account's models.
  WebAnswer config;
  Calls calls = Counted([&] { config = Call("GET", project + "/agent/runtime-config"); });
  ASSERT_EQ(config.status, 200) << config.raw << child.Stderr();
  EXPECT_NE(config.raw.find(kModel), std::string::npos) << config.raw;
  EXPECT_EQ(calls[kSessionLookup], 1) << "runtime-config:" << calls.seen;
  EXPECT_LE(calls[kModelList], 1) << "runtime-config:" << calls.seen;
  // Nor is anything else asked twice.
  for (const auto& [kind, n] : calls.counts) EXPECT_EQ(n, 1) << kind << calls.seen;

  // A message to a model the account does not have is refused before any run starts: all the
  // calls it made are its own.
  WebAnswer refused;
  calls = Counted([&] {
    refused = Call("POST", base + "/messages",
                   {{"prompt", "写一段夜市开场"}, {"model", {{"value", "quorvel/text-9"}}}});
  });
  EXPECT_NE(refused.status, 200) << refused.raw;
  EXPECT_EQ(calls[kSessionLookup], 1) << "message to a missing model:" << calls.seen;
  EXPECT_LE(calls[kModelList], 1) << "message to a missing model:" << calls.seen;
  for (const auto& [kind, n] : calls.counts) EXPECT_EQ(n, 1) << kind << calls.seen;

  // A message that starts a run, and the run until it ends: the run acts on the session its
  // request looked up. The turn's end is read on a stream opened before, whose own account
  // check is an hour away. Two calls the stand-in sees are not the account service's: the
  // model's answer (it plays the model service too) and the gateway's generation catalog, which
  // a background refresh reads on its own schedule.
  EventStream events(port_, base + "/events", {{"Cookie", kCookie}});
  ASSERT_TRUE(events.WaitForType("agent.session.replay.completed", 10s)) << events.Types();
  calls = Counted([&] {
    WebAnswer sent = Call("POST", base + "/messages",
                          {{"prompt", "写一段夜市开场"}, {"model", {{"value", kModel}}}});
    ASSERT_EQ(sent.status, 200) << sent.raw << child.Stderr();
    const std::string run_id = sent.body["data"].value("runId", "");
    EXPECT_FALSE(run_id.empty()) << sent.raw;
    EXPECT_TRUE(events.WaitFor(
        [&](const json& e) {
          return e.value("type", "") == "agent.run.completed" && e.value("runId", "") == run_id;
        },
        60s))
        << events.Types() << child.Stderr();
  });
  EXPECT_EQ(calls[kSessionLookup], 1) << "message and its run:" << calls.seen;
  EXPECT_LE(calls[kModelList], 1) << "message and its run:" << calls.seen;
  EXPECT_EQ(calls[kModelAnswer], 1) << "message and its run:" << calls.seen;
  int account_calls = 0;
  for (const auto& [kind, n] : calls.counts) {
    if (kind != kModelAnswer && kind != kGenerationCatalog) account_calls += n;
  }
  EXPECT_LE(account_calls, 6) << "message and its run:" << calls.seen;
  WaitForTurnEnd(base, kCookie);

  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

// An account without a usable billing source is told so when the chat's picker reads its
// models: 409 with the reason the web client acts on, not a failure of the service.
TEST_F(WebAccountCallsTest, AnAccountWithoutABillingSourceIsAskedToChooseOne) {
  source_withdrawn_ = true;
  Child child({"--workspace", Workspace()}, WebEnv());
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  WebAnswer project = Call("POST", "/api/v1/projects", {{"name", "夜市"}});
  ASSERT_EQ(project.status, 200) << project.raw;
  const std::string id = project.body["data"].value("id", "");
  WebAnswer config = Call("GET", "/api/v1/projects/" + id + "/agent/runtime-config");
  EXPECT_EQ(config.status, 409) << config.raw << child.Stderr();
  EXPECT_EQ(config.body.value("reason", ""), "agent.models.benefit_source_required") << config.raw;
  EXPECT_EQ(config.body.value("message", ""), "请先在账户页选择有效的权益来源，再加载模型")
      << config.raw;
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

// The browser signs out elsewhere: its next request is refused at once, and its open event
// stream ends at the stream's next account check (every 30 s by default, every second here).
TEST_F(WebAccountCallsTest, ASignedOutBrowserLosesItsRequestsAndItsOpenStream) {
  Child child({"--workspace", Workspace()},
              WebEnv({"QUORVEL_EVENT_STREAM_ACCOUNT_CHECK_SECONDS=1"}));
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);
  const std::string base = NewSession().second;
  ASSERT_EQ(Call("GET", base + "/status").status, 200);

  std::atomic<bool> connected{false}, ended{false};
  httplib::Client stream("127.0.0.1", port_);
  stream.set_read_timeout(90, 0);
  std::thread follower([&] {
    stream.Get(base + "/events", {{"Cookie", kCookie}}, [&](const char* data, size_t size) {
      if (std::string_view(data, size).find("agent.session.connected") != std::string::npos) {
        connected = true;
      }
      return true;
    });
    ended = true;
  });
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !connected && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(connected);

  signed_out_ = true;
  const auto signed_out_at = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("GET", base + "/status").status, 401);
  while (!ended && std::chrono::steady_clock::now() - signed_out_at < 10s) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << "the stream outlived its sign-in";
  if (!ended) stream.stop();
  follower.join();
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::web_account_calls
