// What one browser request of the hosted web target costs the business service, through the
// real executable: the loopback stand-in signs the browser in, lists the account's billing
// sources and models, and issues the model credential, and counts every call. A request asks
// for the browser's session once and for the account's model list at most once, however many
// of its steps need them; an open event stream still asks again on its own schedule, so a
// signed-out browser loses it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::web_account_calls {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ResponsesText;
using pluvo::cmd::testing::WebAnswer;
using pluvo::cmd::testing::WebTargetTest;
using pluvo::commercialruntime::account::testing::BrowserSessionRecord;
using pluvo::commercialruntime::account::testing::Envelope;
using pluvo::commercialruntime::account::testing::ServePersonalBenefitSource;

constexpr char kCookie[] = "s=ada-cookie-5d2e";
constexpr char kSubject[] = "user-ada";
constexpr char kBucket[] = "pluvo-calls";
constexpr char kModel[] = "quorvel/text-1";
constexpr char kSessionLookup[] = "GET /api/auth/get-session";
constexpr char kModelList[] = "GET /api/v1/models/user";

// Holds the session lookups that come after the first one while a request is measured, so that
// the work the request starts in the background (an agent run checks the account before it does
// anything) cannot be counted as the request's own: a second lookup of the request itself still
// passes, after the hold, and is counted.
class LookupHold {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    passed_ = 0;
  }
  // The lookups answered while armed.
  int Disarm() {
    int passed;
    {
      std::lock_guard lock(mu_);
      armed_ = false;
      passed = passed_;
    }
    cv_.notify_all();
    return passed;
  }
  // Called by each lookup before it is answered.
  void Pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    if (passed_ > 0) cv_.wait_for(lock, 3s, [&] { return !armed_; });
    if (armed_) ++passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int passed_ = 0;
};

class WebAccountCallsTest : public WebTargetTest {
 protected:
  void SetUp() override {
    WebTargetTest::SetUp();
    business_.server().Get(
        "/api/auth/get-session", [this](const httplib::Request& req, httplib::Response& res) {
          hold_.Pass();
          if (req.get_header_value("Cookie") != kCookie || signed_out_) {
            res.status = 401;
            return;
          }
          res.set_content(BrowserSessionRecord(Time::Now(), kSubject).dump(), "application/json");
        });
    ServePersonalBenefitSource(business_);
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

  LookupHold hold_;
  std::atomic<bool> signed_out_{false};
};

TEST_F(WebAccountCallsTest, ARequestAsksForTheSessionOnceAndForTheModelListAtMostOnce) {
  Child child({"--workspace", Workspace()}, WebEnv());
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

  // A message that starts a run: what the request asked before its answer.
  // The run's own calls all begin with its account check, which the hold keeps until the
  // answer is in.
  const size_t from = business_.seen().size();
  hold_.Arm();
  WebAnswer sent = Call("POST", base + "/messages",
                        {{"prompt", "写一段夜市开场"}, {"model", {{"value", kModel}}}});
  calls = SeenSince(from);
  const int lookups = hold_.Disarm();
  ASSERT_EQ(sent.status, 200) << sent.raw << child.Stderr();
  EXPECT_FALSE(sent.body["data"].value("runId", "").empty()) << sent.raw;
  EXPECT_EQ(lookups, 1) << "message that starts a run:" << calls.seen;
  EXPECT_LE(calls[kModelList], 1) << "message that starts a run:" << calls.seen;
  WaitForTurnEnd(base, kCookie);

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
