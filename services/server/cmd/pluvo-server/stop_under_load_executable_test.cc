// A stop while many clients write, through the real executable, on both targets: serve gets
// SIGTERM while 30 clients on kept-alive connections create and list documents. Every answer
// it gives is a success, or a 503 with Retry-After that says the server is going away; after
// the restart every document answered 200 is there and none answered with a failure is.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/httpserver/testing/raw_client.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::stop_under_load {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::WebAnswer;
using pluvo::cmd::testing::WebTargetTest;

constexpr char kCookie[] = "s=ada-stop-under-load";
constexpr char kStopping[] = "服务正在停止，请稍后重试 / The server is stopping; try again shortly";

class StopUnderLoadTest : public WebTargetTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    WebTargetTest::SetUp();
    web_ = std::string(GetParam()) == "web";
    if (!web_) return;
    ::pluvo::commercialruntime::account::testing::ServeBrowserSessions(business_,
                                                                       {{kCookie, "user-ada"}});
    StartStandIns("pluvo-stop-under-load");
  }

  std::unique_ptr<Child> Start() {
    auto child = std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()},
                                         web_ ? WebEnv() : Env());
    port_ = BannerPort(*child);
    return child;
  }
  const char* Cookie() const { return web_ ? kCookie : nullptr; }

  // A new project's documents route on the running serve.
  void NewProjectDocuments(Child& child, std::string* documents) {
    WebAnswer project = Call("POST", "/api/v1/projects", Cookie(), {{"name", "夜市"}});
    ASSERT_EQ(project.status, 200) << project.raw << child.Stderr();
    *documents =
        "/api/v1/projects/" + project.body["data"].value("id", "") + "/workspace/documents";
  }

  // After a restart, every title answered 200 is stored once and none answered with a failure.
  void ExpectKeptAfterRestart(const std::string& documents, const std::set<std::string>& kept,
                              const std::set<std::string>& refused) {
    std::unique_ptr<Child> child = Start();
    ASSERT_GT(port_, 0);
    WebAnswer listed = Call("GET", documents, Cookie());
    ASSERT_EQ(listed.status, 200) << listed.raw.substr(0, 2000) << child->Stderr();
    std::set<std::string> stored;
    for (const json& doc : listed.body["data"]["documents"]) stored.insert(doc.value("title", ""));
    for (const std::string& title : kept) {
      EXPECT_EQ(stored.count(title), 1u) << title << " was answered 200";
    }
    for (const std::string& title : refused) {
      EXPECT_EQ(stored.count(title), 0u) << title << " was answered with a failure";
    }
    EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
  }

  bool web_ = false;
};

TEST_P(StopUnderLoadTest, WritersMeetingASigtermAreAnsweredAndKeepWhatWasAnswered) {
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  std::string documents;
  ASSERT_NO_FATAL_FAILURE(NewProjectDocuments(*child, &documents));

  struct Answer {
    std::string what;  // the title created, or "" for a listing
    int status = 0;
    std::string retry_after;
    std::string raw;
  };
  std::mutex mu;
  std::vector<Answer> answers;
  std::atomic<int> created{0};
  std::atomic<bool> signalled{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 30; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port_);
      client.set_keep_alive(true);
      client.set_connection_timeout(2, 0);
      client.set_read_timeout(30, 0);
      httplib::Headers headers;
      if (Cookie() != nullptr) headers.emplace("Cookie", Cookie());
      for (int n = 0;; ++n) {
        const bool create = n % 2 == 0;
        const std::string title = "第" + std::to_string(c) + "位-" + std::to_string(n);
        httplib::Result res = create ? client.Post(documents, headers,
                                                   json{{"title", title},
                                                        {"content", "## 开场\n\n灯笼。"},
                                                        {"category", "storyboard"}}
                                                       .dump(),
                                                   "application/json")
                                     : client.Get(documents, headers);
        if (!res) {
          // Past the stop nothing answers any more.
          if (signalled && !child->Alive()) return;
          std::this_thread::sleep_for(5ms);
          continue;
        }
        if (create && res->status == 200) ++created;
        std::lock_guard lock(mu);
        answers.push_back({create ? title : "", res->status, res->get_header_value("Retry-After"),
                           res->body.substr(0, 400)});
      }
    });
  }
  ASSERT_TRUE(pluvo::testsupport::Eventually([&] { return created >= 60; }, 60s))
      << child->Stderr();
  signalled = true;
  const std::optional<int> code = ExitCodeAfterSignal(*child, SIGTERM, 30s);
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(code, 0) << child->Stderr();

  std::set<std::string> kept, refused;
  for (const Answer& a : answers) {
    if (a.status == 200) {
      if (!a.what.empty()) kept.insert(a.what);
      continue;
    }
    EXPECT_EQ(a.status, 503) << a.raw << child->Stderr();
    EXPECT_FALSE(a.retry_after.empty()) << a.raw;
    // The refusal names the stop (a request the application no longer takes, or work the
    // stop cut short), never a part of the server that is still there.
    const std::string message = json::parse(a.raw, nullptr, false).value("message", "");
    EXPECT_TRUE(message == "服务尚未就绪" || message == kStopping) << a.raw;
    if (!a.what.empty()) refused.insert(a.what);
  }

  ExpectKeptAfterRestart(documents, kept, refused);
}

// Requests that reached serve on kept-alive connections just before its SIGTERM: each one is
// answered (done, or refused with Retry-After), none is cut, and what was answered 200 is kept.
TEST_P(StopUnderLoadTest, RequestsArrivedOnKeptAliveConnectionsBeforeASigtermAreAnswered) {
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  std::string documents;
  ASSERT_NO_FATAL_FAILURE(NewProjectDocuments(*child, &documents));
  const std::string cookie = Cookie() == nullptr ? "" : std::string("Cookie: ") + Cookie() + "\r\n";

  constexpr int kConnections = 20;
  std::vector<std::unique_ptr<pluvo::httpserver::testing::RawClient>> connections;
  for (int c = 0; c < kConnections; ++c) {
    auto raw = std::make_unique<pluvo::httpserver::testing::RawClient>(port_);
    ASSERT_TRUE(raw->connected());
    ASSERT_TRUE(
        raw->Send("GET " + documents + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n"));
    const std::string first = raw->ReadUntil("\"success\":true}", 30s);
    ASSERT_NE(first.find("HTTP/1.1 200"), std::string::npos) << first;
    connections.push_back(std::move(raw));
  }
  // The next request of every connection is on its way before the signal.
  for (int c = 0; c < kConnections; ++c) {
    const std::string body = json{
        {"title", "连接" + std::to_string(c)},
        {"content", "灯笼。"},
        {"category",
         "storyboard"}}.dump();
    ASSERT_TRUE(connections[c]->Send("POST " + documents + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                     cookie + "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  // Arrived: the server's kernel holds every byte of them.
  for (auto& raw : connections) ASSERT_TRUE(raw->WaitDelivered(30s));
  child->Signal(SIGTERM);
  std::set<std::string> kept, refused;
  for (int c = 0; c < kConnections; ++c) {
    SCOPED_TRACE(c);
    const std::string answer = connections[c]->ReadAll(30s);
    const size_t head = answer.find("HTTP/1.1 ");
    ASSERT_NE(head, std::string::npos) << "cut unanswered: " << answer;
    const std::string title = "连接" + std::to_string(c);
    if (answer.compare(head, 12, "HTTP/1.1 200") == 0) {
      kept.insert(title);
      continue;
    }
    EXPECT_EQ(answer.compare(head, 12, "HTTP/1.1 503"), 0) << answer;
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
    refused.insert(title);
  }
  const std::optional<int> status = child->Wait(30s);
  ASSERT_TRUE(status.has_value()) << child->Stderr();
  EXPECT_EQ(pluvo::cmd::testing::ExitCode(*status), 0) << child->Stderr();

  ExpectKeptAfterRestart(documents, kept, refused);
}

// During the drain after a SIGTERM: a request on a connection that was idle at the signal is
// answered with Retry-After, a request whose body was still arriving gets an answer rather than
// a cut, and every answer says the connection closes.
TEST_P(StopUnderLoadTest, DuringTheDrainConnectionsOpenAtTheSignalAreAnsweredAndClosed) {
  std::unique_ptr<Child> child = Start();
  ASSERT_GT(port_, 0);
  std::string documents;
  ASSERT_NO_FATAL_FAILURE(NewProjectDocuments(*child, &documents));
  const std::string cookie = Cookie() == nullptr ? "" : std::string("Cookie: ") + Cookie() + "\r\n";
  const std::string list =
      "GET " + documents + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n";

  pluvo::httpserver::testing::RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.Send(list));
  const std::string first = idle.ReadUntil("\"success\":true}", 30s);
  ASSERT_NE(first.find("HTTP/1.1 200"), std::string::npos) << first;
  // A write whose body is still on its way: a quarter of it sent, the rest never comes.
  pluvo::httpserver::testing::RawClient writing(port_);
  ASSERT_TRUE(writing.connected());
  const size_t declared = 4 << 20;
  ASSERT_TRUE(
      writing.Send("POST " + documents + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(declared) +
                   "\r\n\r\n{\"title\":\"" + std::string(declared / 4, 'x')));
  ASSERT_TRUE(writing.WaitDelivered(30s));

  child->Signal(SIGTERM);
  // The listener closes as the drain begins: from then on only open connections are served.
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] { return !pluvo::httpserver::testing::RawClient(port_).connected(); }, 30s));
  ASSERT_TRUE(idle.Send(list));
  const std::string late = idle.ReadAll(30s);
  EXPECT_NE(late.find("HTTP/1.1 503"), std::string::npos) << late;
  EXPECT_NE(late.find("Retry-After: "), std::string::npos) << late;
  EXPECT_NE(late.find("Connection: close"), std::string::npos) << late;
  EXPECT_NE(late.find(kStopping), std::string::npos) << late;

  const std::string cut = writing.ReadAll(30s);
  EXPECT_NE(cut.find("HTTP/1.1 503"), std::string::npos) << "cut unanswered: " << cut;
  EXPECT_NE(cut.find("Retry-After: "), std::string::npos) << cut;
  EXPECT_NE(cut.find("Connection: close"), std::string::npos) << cut;

  const std::optional<int> status = child->Wait(30s);
  ASSERT_TRUE(status.has_value()) << child->Stderr();
  EXPECT_EQ(pluvo::cmd::testing::ExitCode(*status), 0) << child->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Targets, StopUnderLoadTest, ::testing::Values("desktop", "web"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace pluvo::cmd::stop_under_load
