// The hosted web target as an operator stands it up and a signed-in browser uses it: the real
// executable on PostgreSQL with its libraries in the S3-compatible test server, a loopback
// stand-in of the business service that signs browsers in, issues the run's model credential
// and speaks the model's Responses stream, and a client that reads only REST answers and the
// session's event stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/url.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/gateway_images.h"
#include "services/server/cmd/pluvo-server/testing/route_contract.h"
#include "services/server/cmd/pluvo-server/testing/tcp_relay.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::web_journeys {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Ask;
using pluvo::cmd::testing::BodyOf;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::CompletedImageAnswer;
using pluvo::cmd::testing::EventStream;
using pluvo::cmd::testing::ExitCode;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::Probe;
using pluvo::cmd::testing::RawAnswer;
using pluvo::cmd::testing::ResponsesText;
using pluvo::cmd::testing::ResponsesToolCall;
using pluvo::cmd::testing::TcpRelay;
using pluvo::cmd::testing::WebAnswer;
using pluvo::cmd::testing::WebTargetTest;
using pluvo::commercialruntime::account::testing::Envelope;
using pluvo::commercialruntime::account::testing::ServeBrowserSessions;
using pluvo::commercialruntime::account::testing::ServePersonalBenefitSource;

// One instance's way to the object store, which can hold that instance's library uploads (every
// object outside the generation artifacts) once armed: a held upload shows that the instance
// is about to save a result, and stopping it then leaves the saving to the others.
class BucketGate {
 public:
  explicit BucketGate(std::string upstream) : upstream_(std::move(upstream)) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "PUT" && req.path.find("/generation-artifacts/") == std::string::npos) {
        std::unique_lock lock(mu_);
        if (armed_) {
          ++held_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return released_; });
          res.status = 503;
          return;
        }
      }
      httplib::Client client(upstream_);
      httplib::Headers headers;
      for (const auto& [name, value] : req.headers) {
        if (name != "Content-Length" && name != "REMOTE_ADDR" && name != "REMOTE_PORT" &&
            name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
          headers.emplace(name, value);
        }
      }
      const std::string target = req.target;
      httplib::Result answer =
          req.method == "GET"      ? client.Get(target, headers)
          : req.method == "DELETE" ? client.Delete(target, headers)
          : req.method == "POST"
              ? client.Post(target, headers, req.body, req.get_header_value("Content-Type"))
              : client.Put(target, headers, req.body, req.get_header_value("Content-Type"));
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      for (const auto& [name, value] : answer->headers) {
        if (name != "Content-Length" && name != "Transfer-Encoding") res.set_header(name, value);
      }
      res.body = answer->body;
    };
    server_.Get(".*", forward);
    server_.Put(".*", forward);
    server_.Post(".*", forward);
    server_.Delete(".*", forward);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BucketGate() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool WaitHeld(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
  }

 private:
  const std::string upstream_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, released_ = false;
  int held_ = 0;
};

constexpr char kAdaCookie[] = "s=ada-cookie-71f0";

// One JSON POST over a loopback connection of its own, read to its close: the crowd of a
// burst shares no client state.
WebAnswer PostOnce(int port, const std::string& path, const char* cookie, const json& body) {
  pluvo::httpserver::testing::RawClient client(port);
  if (!client.connected()) return {};
  const std::string text = body.dump();
  if (!client.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                   "Connection: close\r\nContent-Type: application/json\r\n" + "Cookie: " + cookie +
                   "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text)) {
    return {};
  }
  const std::string answer = client.ReadAll(60s);
  const size_t head_end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return {};
  std::string content = answer.substr(head_end + 4);
  if (answer.substr(0, head_end).find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined;
    for (size_t at = 0;;) {
      const size_t line_end = content.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const size_t size = std::stoul(content.substr(at, line_end - at), nullptr, 16);
      if (size == 0 || line_end + 2 + size > content.size()) break;
      joined.append(content, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    content = std::move(joined);
  }
  return {std::atoi(answer.c_str() + 9), json::parse(content, nullptr, false), content};
}

// The gateway's receipt of an image it is still working on.
json PendingImageReceipt(const std::string& subject, const std::string& key) {
  return {{"id", pluvo::cmd::testing::ImageOperationID(subject, key)},
          {"status", "pending"},
          {"polling_url", "/api/v1/images/results/" + key},
          {"submission_status", "accepted"}};
}
constexpr char kBoCookie[] = "s=bo-cookie-2c9d";
constexpr char kBucket[] = "pluvo-web";
constexpr char kModel[] = "quorvel/text-1";
constexpr char kSlowPrompt[] = "慢慢想一想";

// The model-facing name of the offered tool whose name ends with suffix, or "".
std::string OfferedTool(const json& request, const std::string& suffix) {
  if (!request.contains("tools") || !request["tools"].is_array()) return "";
  for (const json& tool : request["tools"]) {
    const std::string name = tool.value("name", "");
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return name;
    }
  }
  return "";
}

// The outputs of the tool calls a Responses request carries back to the model.
std::vector<std::string> ToolOutputs(const json& request) {
  std::vector<std::string> out;
  if (!request.contains("input") || !request["input"].is_array()) return out;
  for (const json& item : request["input"]) {
    if (item.value("type", "") != "function_call_output") continue;
    out.push_back(item["output"].is_string() ? item["output"].get<std::string>()
                                             : item["output"].dump());
  }
  return out;
}

class WebAgentJourney : public WebTargetTest {
 protected:
  // One request the stand-in received on the model's routes.
  struct ModelRequest {
    std::string path, authorization, cookie;
    json body;
  };

  void SetUp() override {
    WebTargetTest::SetUp();
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    const std::map<std::string, std::string> subjects = {{kAdaCookie, "user-ada"},
                                                         {kBoCookie, "user-bo"}};
    ServeBrowserSessions(business_, subjects);
    ServePersonalBenefitSource(business_);
    // The run's model credential, issued to the browser's own account.
    business_.server().Post("/api/v1/agent/web/credentials",
                            [subjects](const httplib::Request& req, httplib::Response& res) {
                              auto subject = subjects.find(req.get_header_value("Cookie"));
                              if (subject == subjects.end()) {
                                res.status = 401;
                                return;
                              }
                              Envelope(res, {{"subjectId", subject->second},
                                             {"accessToken", "run-credential-" + subject->second},
                                             {"expiresIn", 60}});
                            });
    business_.server().Get("/api/v1/models/user", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
      Record(req);
      namespace q = ::pluvo::providers::quorvel::testing;
      const q::Json item = {{"id", "text-1"}, {"name", "Text one"}, {"generation", q::TextModel()}};
      q::Json items = {item};
      if (offer_video_) items.push_back({{"id", "video-1"}, {"name", "Video one"}});
      if (offer_image_) items.push_back({{"id", "image-1"}, {"name", "Image one"}});
      res.set_content(q::Json{{"data", items}}.dump(), "application/json");
    });
    ServeVideoGateway();
    business_.server().Post(R"(/api/v1/(.*)responses)",
                            [this](const httplib::Request& req, httplib::Response& res) {
                              const json body = Record(req);
                              res.set_content(Script(body), "text/event-stream");
                            });
    StartStandIns(kBucket);
  }

  // The gateway's public generation catalog (one video model, offered once a test asks for
  // it) and its video routes: a submission answers a receipt, the record stays processing
  // until the test lets it finish, and its content is a small MP4.
  void ServeVideoGateway() {
    // A generation's lease, issued to the browser's account for its operation, and the
    // short credential of each gateway request, asked with the browser's cookie or with the
    // operation's lease.
    const std::map<std::string, std::string> subjects = {{kAdaCookie, "user-ada"},
                                                         {kBoCookie, "user-bo"}};
    business_.server().Post("/api/v1/account/web-generation/operations",
                            [subjects](const httplib::Request& req, httplib::Response& res) {
                              auto subject = subjects.find(req.get_header_value("Cookie"));
                              if (subject == subjects.end()) {
                                res.status = 401;
                                return;
                              }
                              Envelope(res, {{"subjectId", subject->second},
                                             {"accessToken", "lease-" + subject->second},
                                             {"expiresIn", 3600}});
                            });
    business_.server().Post(
        "/api/v1/account/web-generation/requests",
        [subjects](const httplib::Request& req, httplib::Response& res) {
          std::string subject;
          if (auto s = subjects.find(req.get_header_value("Cookie")); s != subjects.end()) {
            subject = s->second;
          }
          const std::string bearer = req.get_header_value("Authorization");
          if (bearer.rfind("Bearer lease-", 0) == 0) {
            subject = bearer.substr(std::string("Bearer lease-").size());
          }
          if (subject.empty()) {
            res.status = 401;
            return;
          }
          Envelope(
              res,
              {{"subjectId", subject}, {"accessToken", "gateway-" + subject}, {"expiresIn", 60}});
        });
    business_.server().Get("/ai/api/v1/generation/catalog",
                           [this](const httplib::Request&, httplib::Response& res) {
                             namespace q = ::pluvo::providers::quorvel::testing;
                             std::vector<q::Json> models;
                             if (offer_video_) models.push_back(q::VideoModel());
                             if (offer_image_) {
                               q::Json image = q::ImageModel();
                               image["image"].erase("countOptions");
                               models.push_back(image);
                             }
                             if (models.empty()) {
                               res.status = 404;
                               return;
                             }
                             res.set_content(q::Manifest(models).dump(), "application/json");
                           });
    // An image is answered once the test lets the gateway finish it: the request's own
    // answer waits for it, or, once the test asks for receipts, answers a pending receipt at
    // once and the image's record is polled until then.
    business_.server().Post(
        "/api/v1/images", [this](const httplib::Request& req, httplib::Response& res) {
          const std::string subject =
              req.get_header_value("Authorization") == "Bearer gateway-user-ada" ? "user-ada"
                                                                                 : "user-bo";
          const std::string key = req.get_header_value("Idempotency-Key");
          {
            std::unique_lock lock(mu_);
            ++image_posts_;
            if (image_receipts_) {
              res.status = 202;
              res.set_content(PendingImageReceipt(subject, key).dump(), "application/json");
              return;
            }
            slow_cv_.wait_for(lock, 60s, [this] { return image_done_ || released_; });
          }
          res.set_content(CompletedImageAnswer(subject, key).dump(), "application/json");
        });
    business_.server().Get(R"(/api/v1/images/results/(.+))", [this](const httplib::Request& req,
                                                                    httplib::Response& res) {
      const std::string subject = req.get_header_value("Authorization") == "Bearer gateway-user-ada"
                                      ? "user-ada"
                                      : "user-bo";
      const std::string key = req.matches[1];
      bool done = false;
      {
        std::lock_guard lock(mu_);
        ++image_polls_;
        done = image_done_;
      }
      if (!done) {
        res.status = 202;
        res.set_content(PendingImageReceipt(subject, key).dump(), "application/json");
        return;
      }
      res.set_content(CompletedImageAnswer(subject, key).dump(), "application/json");
    });
    business_.server().Post(
        "/api/v1/videos", [this](const httplib::Request& req, httplib::Response& res) {
          int n = 0;
          {
            std::lock_guard lock(mu_);
            n = ++video_submits_;
            video_auth_.push_back(req.get_header_value("Authorization"));
          }
          res.status = 202;
          res.set_content(VideoRecord("vid_" + std::to_string(n), "pending").dump(),
                          "application/json");
        });
    business_.server().Get(R"(/api/v1/videos/(vid_[0-9]+))", [this](const httplib::Request& req,
                                                                    httplib::Response& res) {
      bool done = false;
      {
        std::lock_guard lock(mu_);
        ++video_polls_;
        done = video_done_;
      }
      json record = VideoRecord(req.matches[1], done ? "completed" : "processing");
      if (done) record["unsigned_urls"] = {"https://cdn.test/v0"};
      res.set_content(record.dump(), "application/json");
    });
    business_.server().Get(R"(/api/v1/videos/(vid_[0-9]+)/content)",
                           [this](const httplib::Request&, httplib::Response& res) {
                             {
                               std::lock_guard lock(mu_);
                               ++video_downloads_;
                             }
                             res.set_content(VideoBytes(), "video/mp4");
                           });
  }

  static std::string VideoBytes() {
    std::string mp4(
        "\0\0\0\x18"
        "ftypisom\0\0\0\0",
        16);
    mp4.resize(4096, 'v');
    return mp4;
  }

  static json VideoRecord(const std::string& id, const std::string& status) {
    return {{"id", id},
            {"generation_id", id},
            {"polling_url", "/api/v1/videos/" + id},
            {"status", status},
            {"model", "video-1"}};
  }

  // Ada's project on the instance at a, and her generation conversation "s1" of kind in it,
  // once both instances list route: the project's id, or empty after a reported failure.
  // Ada's image of the night market, sent through the instance at port into the session
  // GenerationConversation made.
  WebAnswer SendImage(int port, const std::string& route, const std::string& project_id) {
    return CallAt(port, "POST", "/api/v1/generation/sessions/s1/messages", kAdaCookie,
                  {{"kind", "image"},
                   {"routeId", route},
                   {"projectId", project_id},
                   {"prompt", "夜市的灯笼"}});
  }

  std::string GenerationConversation(int a, int b, const std::string& kind,
                                     const std::string& route) {
    WebAnswer project = CallAt(a, "POST", "/api/v1/projects", kAdaCookie, {{"name", "夜市"}});
    if (project.status != 200) {
      ADD_FAILURE() << project.raw;
      return "";
    }
    const std::string project_id = project.body["data"].value("id", "");
    for (int port : {a, b}) {
      std::string listed;
      if (!RouteListed(port, route, &listed)) {
        ADD_FAILURE() << port << " " << listed.substr(0, 2000);
        return "";
      }
    }
    WebAnswer conversation = CallAt(a, "POST", "/api/v1/generation/sessions", kAdaCookie,
                                    {{"sessionId", "s1"},
                                     {"scopeId", "project-" + project_id},
                                     {"kind", kind},
                                     {"title", "夜市"}});
    if (conversation.status != 200) {
      ADD_FAILURE() << conversation.raw;
      return "";
    }
    return project_id;
  }

  // The generation task at path on port once it has ended, or null after the timeout.
  json EndedTask(int port, const std::string& path, std::chrono::seconds timeout) {
    json task;
    const bool ended = pluvo::testsupport::Eventually(
        [&] {
          task = CallAt(port, "GET", path, kAdaCookie).body["data"];
          const std::string status = task.value("status", "");
          return status == "completed" || status == "succeeded" || status == "failed";
        },
        timeout);
    return ended ? task : json();
  }

  std::vector<std::string> JourneyEnv() const {
    return WebEnv({"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + pg_->url()});
  }

  json Record(const httplib::Request& req) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    model_requests_.push_back(
        {req.path, req.get_header_value("Authorization"), req.get_header_value("Cookie"), body});
    return body;
  }

  // The scripted model: the first turn edits the document through the offered change tool,
  // the next one, given the tool's output, answers in text.
  std::string Script(const json& request) {
    // A turn that thinks until the test lets it go (or its instance is gone).
    if (request.dump().find(kSlowPrompt) != std::string::npos) {
      std::unique_lock lock(mu_);
      ++slow_requests_;
      slow_cv_.wait_for(lock, 60s, [this] { return released_; });
      return ResponsesText("想好了。");
    }
    if (ToolOutputs(request).empty()) {
      const std::string tool = OfferedTool(request, "apply_document_changes");
      if (tool.empty()) return ResponsesText("没有可用的文档工具。");
      return ResponsesToolCall(
          "call-1", tool,
          {{"documentId", document_},
           {"expectedVersion", 1},
           {"changes",
            {{{"type", "replace_document"}, {"markdown", "## 开场\n\n灯笼亮起，人群涌入。"}}}}});
    }
    return ResponsesText("分镜已改好。");
  }

  // Ada's turn that edits the document on the instance at port: the write waits for her
  // approval, asked on the stream and given on its route, through the instance at
  // decide_port (the same one when it is 0). The session status at its end.
  json EditingTurn(int port, const std::string& base, const std::string& session_id,
                   EventStream& events, int decide_port = 0) {
    if (decide_port == 0) decide_port = port;
    WebAnswer sent = CallAt(port, "POST", base + "/messages", kAdaCookie,
                            {{"prompt", "把开场写热闹些"}, {"model", {{"value", kModel}}}});
    EXPECT_EQ(sent.status, 200) << sent.raw;
    const std::string run_id = sent.body["data"].value("runId", "");
    std::optional<json> asked = events.WaitFor(
        [](const json& e) {
          return e.value("type", "") == "agent.ui" && e.dump().find("approve") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(asked) << events.Types() << Seen();
    if (!asked) return json();
    // The session's status names the waiting interaction once the run has recorded it.
    json waiting;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      WebAnswer status = CallAt(decide_port, "GET", base + "/status", kAdaCookie);
      EXPECT_EQ(status.status, 200) << status.raw;
      waiting = status.body;
      if (waiting["data"].value("pendingInteractionIds", json::array()).size() == 1) break;
    }
    EXPECT_EQ(waiting["data"].value("pendingInteractionIds", json::array()).size(), 1u)
        << waiting.dump();
    if (waiting["data"].value("pendingInteractionIds", json::array()).size() != 1) return json();
    const std::string interaction = waiting["data"]["pendingInteractionIds"][0];
    WebAnswer approved =
        CallAt(decide_port, "POST", base + "/interactions/" + interaction + "/decision", kAdaCookie,
               {{"sessionId", session_id},
                {"runId", run_id},
                {"interactionId", interaction},
                {"actionId", "approve"}});
    EXPECT_EQ(approved.status, 200) << approved.raw << asked->dump();
    return WaitForTurnEnd(base, kAdaCookie, port);
  }

  // Whether the instance at port offers Ada the generation route within 30 s; listed is the
  // last model list it answered.
  bool RouteListed(int port, const std::string& route, std::string* listed) {
    return pluvo::testsupport::Eventually(
        [&] {
          *listed = CallAt(port, "GET", "/api/v1/generation/models", kAdaCookie).raw;
          return listed->find(route) != std::string::npos;
        },
        30s);
  }

  // What the stand-in was asked, for failure messages.
  std::string Seen() {
    std::string out;
    for (const auto& s : business_.seen()) out += s.method + " " + s.path + "\n";
    return out;
  }

  std::vector<ModelRequest> ModelRequests() {
    std::lock_guard lock(mu_);
    return model_requests_;
  }

  // The fixture's request, with every answer kept for the check that none names a directory
  // of the server.
  WebAnswer Call(const std::string& method, const std::string& path, const char* cookie,
                 const json& body = nullptr) {
    return CallAt(port_, method, path, cookie, body);
  }
  WebAnswer CallAt(int port, const std::string& method, const std::string& path, const char* cookie,
                   const json& body = nullptr) {
    WebAnswer answer = WebTargetTest::CallAt(port, method, path, cookie, body);
    answers_.push_back(method + " " + path + " → " + answer.raw);
    return answer;
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    slow_cv_.notify_all();
    WebTargetTest::TearDown();
  }

  std::unique_ptr<pluvo::sqldb::testing::PostgresTestDatabase> pg_;
  std::mutex mu_;
  std::condition_variable slow_cv_;
  int slow_requests_ = 0;
  bool released_ = false;
  std::vector<ModelRequest> model_requests_;
  std::atomic<bool> offer_video_ = false;
  int video_submits_ = 0, video_polls_ = 0, video_downloads_ = 0;
  bool video_done_ = false;
  std::atomic<bool> offer_image_ = false;
  bool image_receipts_ = false;
  int image_posts_ = 0, image_polls_ = 0;
  bool image_done_ = false;
  std::vector<std::string> video_auth_;
  std::string document_;
  std::vector<std::string> answers_;
};

// A signed-in account's turn edits its document through the agent's document tool: the
// document goes from version 1 to 2, the stream shows the tool call and the proposal, the
// model is reached with the run's credential and never with the browser's cookie, another
// account sees nothing of it, and no answer names a directory of the server.
TEST_F(WebAgentJourney, ASignedInAccountsTurnEditsItsDocument) {
  Child child({"--workspace", Workspace()}, JourneyEnv());
  port_ = BannerPort(child);
  ASSERT_GT(port_, 0);

  WebAnswer project = Call("POST", "/api/v1/projects", kAdaCookie, {{"name", "夜市"}});
  ASSERT_EQ(project.status, 200) << project.raw << child.Stderr();
  const std::string project_id = project.body["data"].value("id", "");
  const std::string documents = "/api/v1/projects/" + project_id + "/workspace/documents";
  WebAnswer created = Call(
      "POST", documents, kAdaCookie,
      {{"title", "夜市分镜"}, {"content", "## 开场\n\n灯笼亮起。"}, {"category", "storyboard"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  document_ = created.body["data"]["document"].value("id", "");
  ASSERT_FALSE(document_.empty()) << created.raw;

  // The account's models, as the chat's picker reads them.
  WebAnswer config =
      Call("GET", "/api/v1/projects/" + project_id + "/agent/runtime-config", kAdaCookie);
  ASSERT_EQ(config.status, 200) << config.raw << Seen() << child.Stderr();
  EXPECT_NE(config.raw.find(kModel), std::string::npos) << config.raw;

  const std::string sessions = "/api/v1/projects/" + project_id + "/agent/sessions";
  WebAnswer session = Call("POST", sessions, kAdaCookie, json::object());
  ASSERT_EQ(session.status, 200) << session.raw;
  const std::string base = sessions + "/" + session.body["data"].value("sessionId", "");
  EventStream events(port_, base + "/events", {{"Cookie", kAdaCookie}});
  ASSERT_TRUE(events.WaitForType("agent.session.connected", 10s)) << events.Types();

  const json done = EditingTurn(port_, base, session.body["data"].value("sessionId", ""), events);
  EXPECT_EQ(done.value("lastStatus", ""), "completed")
      << done.dump() << events.Types() << child.Stderr();

  WebAnswer read = Call("GET", documents + "/" + document_, kAdaCookie);
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body["data"].value("version", 0), 2) << read.raw;
  EXPECT_NE(read.raw.find("人群涌入"), std::string::npos) << read.raw;

  // The tool call, as the stream shows it.
  EXPECT_TRUE(events.WaitFor(
      [](const json& e) {
        return e.value("type", "") == "agent.runtime" &&
               e.dump().find("apply_document_changes") != std::string::npos;
      },
      10s))
      << events.Types();
  EXPECT_TRUE(events.WaitFor(
      [](const json& e) {
        return e.value("type", "") == "agent.patch.proposed" &&
               e.dump().find("人群涌入") != std::string::npos;
      },
      10s))
      << events.Types();

  // The model saw the run's credential only, and the tool's saved version came back to it.
  const std::vector<ModelRequest> requests = ModelRequests();
  std::vector<std::string> outputs;
  for (const ModelRequest& r : requests) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.cookie, "");
    EXPECT_EQ(r.authorization, "Bearer run-credential-user-ada");
    for (const std::string& output : ToolOutputs(r.body)) outputs.push_back(output);
    EXPECT_EQ(r.body.dump().find("ada-cookie"), std::string::npos);
  }
  ASSERT_EQ(outputs.size(), 1u) << child.Stderr();
  EXPECT_NE(outputs[0].find("saved"), std::string::npos) << outputs[0];

  // Another account reaches neither the session nor the document.
  for (const std::string& path : {base + "/status", documents + "/" + document_}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call("GET", path, kBoCookie).status, 404);
  }

  // No answer of the journey names a directory of the server.
  for (const std::string& answer : answers_) {
    EXPECT_EQ(answer.find(Workspace()), std::string::npos) << answer;
    EXPECT_EQ(answer.find(dir_), std::string::npos) << answer;
  }
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 20s), 0) << child.Stderr();
}

// Two instances of one hosted deployment, at different paths on one database and one bucket,
// as a load balancer would spread a browser's requests over them: what one made the other
// serves the same; a message sent to the second continues the session begun on the first;
// each instance's stream shows the other's runs; a run whose instance is killed is recovered
// once by the other; and a restore into a new database, started at a new path on an empty
// directory, answers every read as before.
TEST_F(WebAgentJourney, InstancesAtTwoPathsServeOneDeploymentAndARestoreLosesNothing) {
  Child first({"--workspace", Workspace()}, JourneyEnv());
  const int a = BannerPort(first);
  ASSERT_GT(a, 0) << first.Stderr();
  auto second = std::make_unique<Child>(
      std::vector<std::string>{"--workspace", dir_ + "/second/workspace"}, JourneyEnv());
  const int b = BannerPort(*second);
  ASSERT_GT(b, 0) << second->Stderr();
  port_ = a;

  // What Ada makes on the first instance.
  WebAnswer project = CallAt(a, "POST", "/api/v1/projects", kAdaCookie, {{"name", "夜市"}});
  ASSERT_EQ(project.status, 200) << project.raw << first.Stderr();
  const std::string project_id = project.body["data"].value("id", "");
  const std::string project_base = "/api/v1/projects/" + project_id;
  WebAnswer configured =
      CallAt(a, "PATCH", project_base + "/config", kAdaCookie,
             {{"overview", {{"categoryDefaults", {{"storyboard", "第一集分镜"}}}}}});
  ASSERT_EQ(configured.status, 200) << configured.raw << first.Stderr();
  WebAnswer brief =
      CallAt(a, "PUT", project_base + "/brief", kAdaCookie, {{"tone", "warm"}, {"genre", "drama"}});
  ASSERT_EQ(brief.status, 200) << brief.raw;
  const std::string documents = project_base + "/workspace/documents";
  WebAnswer created = CallAt(
      a, "POST", documents, kAdaCookie,
      {{"title", "夜市分镜"}, {"content", "## 开场\n\n灯笼亮起。"}, {"category", "storyboard"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  document_ = created.body["data"]["document"].value("id", "");
  {
    httplib::Client client("127.0.0.1", a);
    httplib::MultipartFormDataItems form = {
        {"operationId", "upload-lantern", "", ""},
        {"file", "\x89PNG lantern", "lantern.png", "image/png"}};
    httplib::Result res = client.Post("/api/v1/asset-catalog/imports?projectId=" + project_id,
                                      httplib::Headers{{"Cookie", kAdaCookie}}, form);
    ASSERT_TRUE(res) << first.Stderr();
    ASSERT_EQ(res->status, 200) << res->body;
  }
  const std::string sessions = project_base + "/agent/sessions";
  WebAnswer session = CallAt(a, "POST", sessions, kAdaCookie, json::object());
  ASSERT_EQ(session.status, 200) << session.raw;
  const std::string session_id = session.body["data"].value("sessionId", "");
  const std::string base = sessions + "/" + session_id;

  // A stream on each instance; the turn runs on the first.
  EventStream on_a(a, base + "/events", {{"Cookie", kAdaCookie}});
  EventStream on_b(b, base + "/events", {{"Cookie", kAdaCookie}});
  ASSERT_TRUE(on_a.WaitForType("agent.session.connected", 10s)) << on_a.Types();
  ASSERT_TRUE(on_b.WaitForType("agent.session.connected", 10s)) << on_b.Types() << second->Stderr();
  // The turn runs on the first; Ada's browser asks the second what it waits for and
  // approves there.
  const json done = EditingTurn(a, base, session_id, on_a, b);
  ASSERT_EQ(done.value("lastStatus", ""), "completed")
      << done.dump() << on_a.Types() << first.Stderr();
  EXPECT_TRUE(on_b.WaitFor(
      [](const json& e) {
        return e.value("type", "") == "agent.patch.proposed" &&
               e.dump().find("人群涌入") != std::string::npos;
      },
      20s))
      << on_b.Types() << second->Stderr();
  EXPECT_TRUE(on_b.WaitForType("agent.run.completed", 20s)) << on_b.Types();

  // Every read Ada makes answers the same on both instances, once the metadata worker is done
  // with the upload.
  ASSERT_EQ(SettledAssets(a, project_id, kAdaCookie).status, 200);
  const std::vector<std::string> reads = {"/api/v1/projects",
                                          project_base + "/config",
                                          project_base + "/brief",
                                          documents + "/" + document_,
                                          "/api/v1/asset-catalog/assets?projectId=" + project_id,
                                          sessions,
                                          base + "/chat",
                                          base + "/status"};
  std::map<std::string, json> answered;
  for (const std::string& path : reads) {
    SCOPED_TRACE(path);
    WebAnswer on_first = CallAt(a, "GET", path, kAdaCookie);
    WebAnswer on_second = CallAt(b, "GET", path, kAdaCookie);
    EXPECT_EQ(on_first.status, 200) << on_first.raw;
    EXPECT_EQ(on_second.status, on_first.status) << on_second.raw << second->Stderr();
    EXPECT_EQ(on_second.body, on_first.body);
    answered[path] = on_first.body;
  }
  EXPECT_NE(answered[base + "/chat"].dump().find("分镜已改好"), std::string::npos)
      << answered[base + "/chat"].dump();

  // A follow-up sent to the second instance continues the session: the model gets the whole
  // conversation, with the first turn's tool output, and the first instance's stream shows it.
  const size_t asked_before = ModelRequests().size();
  WebAnswer follow = CallAt(b, "POST", base + "/messages", kAdaCookie,
                            {{"prompt", "再添一点烟火气"}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(follow.status, 200) << follow.raw << second->Stderr();
  const std::string follow_run = follow.body["data"].value("runId", "");
  const json followed = WaitForTurnEnd(base, kAdaCookie, b);
  EXPECT_EQ(followed.value("lastStatus", ""), "completed") << followed.dump() << second->Stderr();
  const std::vector<ModelRequest> asked = ModelRequests();
  ASSERT_GT(asked.size(), asked_before);
  EXPECT_EQ(ToolOutputs(asked.back().body).size(), 1u) << asked.back().body.dump();
  EXPECT_NE(asked.back().body.dump().find("把开场写热闹些"), std::string::npos);
  EXPECT_TRUE(on_a.WaitFor(
      [&](const json& e) {
        return e.value("type", "") == "agent.run.completed" &&
               e.dump().find(follow_run) != std::string::npos;
      },
      20s))
      << on_a.Types();

  // A slow turn on the second instance waits for the model; the first starts it and,
  // once the model is asked, answers its run id.
  auto slow_turn = [&](int number) {
    WebAnswer slow = CallAt(b, "POST", base + "/messages", kAdaCookie,
                            {{"prompt", kSlowPrompt}, {"model", {{"value", kModel}}}});
    EXPECT_EQ(slow.status, 200) << slow.raw;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      std::lock_guard lock(mu_);
      if (slow_requests_ >= number) break;
    }
    return slow.body["data"].value("runId", "");
  };

  // Ada stops a turn of the second instance through the first.
  const std::string stopped_run = slow_turn(1);
  // Meanwhile a message sent to the first joins the turn the second runs, and one that names
  // another model is refused by both alike.
  WebAnswer added = CallAt(a, "POST", base + "/messages", kAdaCookie, {{"prompt", "顺便添一盏灯"}});
  EXPECT_EQ(added.status, 200) << added.raw << first.Stderr();
  EXPECT_EQ(added.body["data"].value("runId", ""), stopped_run) << added.raw;
  EXPECT_EQ(added.body["data"].value("accepted", false), true) << added.raw;
  const json other_model = {{"prompt", "换个模型"}, {"model", {{"value", "quorvel/other-1"}}}};
  WebAnswer refused_here = CallAt(b, "POST", base + "/messages", kAdaCookie, other_model);
  WebAnswer refused_there = CallAt(a, "POST", base + "/messages", kAdaCookie, other_model);
  EXPECT_EQ(refused_here.status, 400) << refused_here.raw;
  EXPECT_EQ(refused_there.status, refused_here.status) << refused_there.raw << first.Stderr();
  EXPECT_EQ(refused_there.body.value("message", ""), refused_here.body.value("message", ""))
      << refused_there.raw;
  WebAnswer stop = CallAt(a, "POST", base + "/cancel", kAdaCookie, json::object());
  EXPECT_EQ(stop.status, 200) << stop.raw << first.Stderr();
  const json stopped = WaitForTurnEnd(base, kAdaCookie, a);
  EXPECT_EQ(stopped.value("lastStatus", ""), "cancelled") << stopped.dump() << second->Stderr();
  EXPECT_TRUE(on_a.WaitFor(
      [&](const json& e) {
        return e.value("type", "") == "agent.run.cancelled" &&
               e.dump().find(stopped_run) != std::string::npos;
      },
      20s))
      << on_a.Types();

  // The second instance dies in the middle of a turn: the first recovers the run, once.
  const std::string slow_run = slow_turn(2);
  second->Signal(SIGKILL);
  ASSERT_TRUE(second->Wait(10s));
  // Its session still answers on the first, from what is stored, at once: the first sees
  // that the second's database session is gone long before the lease of the turn runs out.
  // A new message is refused as the turn is being recovered, and taken once it is ended.
  const auto status_asked = std::chrono::steady_clock::now();
  WebAnswer status_now = CallAt(a, "GET", base + "/status", kAdaCookie);
  EXPECT_EQ(status_now.status, 200) << status_now.raw << first.Stderr();
  EXPECT_EQ(status_now.body["data"].value("runId", ""), slow_run) << status_now.raw;
  EXPECT_TRUE(status_now.body["data"].value("running", false)) << status_now.raw;
  EXPECT_LT(std::chrono::steady_clock::now() - status_asked, 4s);
  // A stop is recorded for the instance that takes the turn over.
  WebAnswer stop_gone = CallAt(a, "POST", base + "/cancel", kAdaCookie, json::object());
  EXPECT_EQ(stop_gone.status, 200) << stop_gone.raw << first.Stderr();
  WebAnswer too_soon = CallAt(a, "POST", base + "/messages", kAdaCookie,
                              {{"prompt", "还在吗"}, {"model", {{"value", kModel}}}});
  EXPECT_EQ(too_soon.status, 409) << too_soon.raw << first.Stderr();
  EXPECT_EQ(
      too_soon.body.value("message", ""),
      "上一轮所在的服务实例已停止，正在恢复这一轮，请稍后重新发送 / The instance that ran the "
      "last turn has stopped and the turn is being recovered; send the message again "
      "shortly")
      << too_soon.raw;
  const json recovered = WaitForTurnEnd(base, kAdaCookie, a);
  EXPECT_EQ(recovered.value("lastStatus", ""), "cancelled") << recovered.dump() << first.Stderr();
  WebAnswer after = CallAt(a, "POST", base + "/messages", kAdaCookie,
                           {{"prompt", "再添一点烟火气"}, {"model", {{"value", kModel}}}});
  EXPECT_EQ(after.status, 200) << after.raw << first.Stderr();
  const json resumed = WaitForTurnEnd(base, kAdaCookie, a);
  EXPECT_EQ(resumed.value("lastStatus", ""), "completed") << resumed.dump() << first.Stderr();
  EventStream replay(a, base + "/events", {{"Cookie", kAdaCookie}});
  ASSERT_TRUE(replay.WaitForType("agent.session.replay.completed", 20s)) << replay.Types();
  std::this_thread::sleep_for(12s);  // two more recovery rounds find nothing to do
  int terminal = 0;
  for (const json& e : replay.Events()) {
    const std::string type = e.value("type", "");
    if ((type == "agent.run.cancelled" || type == "agent.run.failed" ||
         type == "agent.run.completed") &&
        e.dump().find(slow_run) != std::string::npos) {
      ++terminal;
    }
  }
  EXPECT_EQ(terminal, 1) << replay.Types();

  // A backup restored into a new database and started at a new path on an empty directory.
  // What the deployment answers when its last instance stops is what the backup holds.
  for (auto& [path, body] : answered) body = CallAt(a, "GET", path, kAdaCookie).body;
  EXPECT_EQ(ExitCodeAfterSignal(first, SIGINT, 20s), 0) << first.Stderr();
  const std::string archive = dir_ + "/deployment.dump";
  {
    Child backup({"--workspace", Workspace(), "--backup-postgres", archive}, JourneyEnv());
    std::optional<int> status = backup.Wait(60s);
    ASSERT_TRUE(status && ExitCode(*status) == 0) << backup.Stderr();
  }
  Result<std::string> restored_url = pg_->CreateSibling("restored");
  PLUVO_ASSERT_OK(restored_url);
  const std::vector<std::string> restored_env =
      WebEnv({"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + *restored_url});
  {
    Child restore({"--workspace", dir_ + "/restored/workspace", "--restore-postgres", archive},
                  restored_env);
    std::optional<int> status = restore.Wait(60s);
    ASSERT_TRUE(status && ExitCode(*status) == 0) << restore.Stderr();
  }
  Child third({"--workspace", dir_ + "/fresh/workspace"}, restored_env);
  const int c = BannerPort(third);
  ASSERT_GT(c, 0) << third.Stderr();
  // The new instance queues the asset whose metadata failed once more when it starts.
  ASSERT_EQ(SettledAssets(c, project_id, kAdaCookie).status, 200);
  for (const auto& [path, body] : answered) {
    SCOPED_TRACE(path);
    WebAnswer again = CallAt(c, "GET", path, kAdaCookie);
    EXPECT_EQ(again.status, 200) << again.raw << third.Stderr();
    EXPECT_EQ(again.body, body);
  }
  EXPECT_EQ(ExitCodeAfterSignal(third, SIGINT, 20s), 0) << third.Stderr();
}

// Documents created at once in one project through three instances, as a load balancer
// spreads a crowd of clients: writes that collide are run again by the server, so none
// answers 500, and one that still loses asks its client to try again (503, in Chinese and
// English). Every create that was answered 200 is stored once, and every instance lists
// them in the order of their sort keys.
TEST_F(WebAgentJourney, ConcurrentCreatesThroughThreeInstancesAreEachStoredOnce) {
  std::vector<std::unique_ptr<Child>> instances;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(std::make_unique<Child>(
        std::vector<std::string>{"--workspace", dir_ + "/i" + std::to_string(i) + "/workspace"},
        JourneyEnv()));
    ports.push_back(BannerPort(*instances.back()));
    ASSERT_GT(ports.back(), 0) << instances.back()->Stderr();
  }
  WebAnswer project = CallAt(ports[0], "POST", "/api/v1/projects", kAdaCookie, {{"name", "夜市"}});
  ASSERT_EQ(project.status, 200) << project.raw;
  const std::string documents =
      "/api/v1/projects/" + project.body["data"].value("id", "") + "/workspace/documents";

  constexpr int kRounds = 20;
  constexpr int kAtOnce = 50;
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::string> unexpected;
  std::map<std::string, int> created;  // title -> answers 200
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    for (int n = 0; n < kAtOnce; ++n) {
      clients.emplace_back([&, round, n] {
        const std::string title = "第" + std::to_string(round) + "轮-" + std::to_string(n);
        const int port = ports[static_cast<size_t>(n) % ports.size()];
        // A client told the database was busy tries again, as the text asks.
        for (int attempt = 0; attempt < 5; ++attempt) {
          WebAnswer answer = PostOnce(
              port, documents, kAdaCookie,
              {{"title", title}, {"content", "## 开场\n\n灯笼。"}, {"category", "storyboard"}});
          std::lock_guard lock(mu);
          ++statuses[answer.status];
          if (answer.status == 200) {
            ++created[title];
            return;
          }
          if (answer.status != 503 ||
              answer.body.value("message", "").find("try again") == std::string::npos) {
            unexpected.push_back(std::to_string(answer.status) + " " + answer.raw);
            return;
          }
        }
      });
    }
    for (std::thread& client : clients) client.join();
  }
  EXPECT_EQ(statuses[500], 0) << "answers by status: " << json(statuses).dump();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front() << " (" << unexpected.size() << ")";
  EXPECT_EQ(created.size(), static_cast<size_t>(kRounds * kAtOnce)) << json(statuses).dump();

  // Creates that met on different instances may share a sort key; every instance lists them
  // in one and the same order.
  std::vector<std::string> first_order;
  for (int port : ports) {
    WebAnswer listed = CallAt(port, "GET", documents, kAdaCookie);
    ASSERT_EQ(listed.status, 200) << listed.raw.substr(0, 2000);
    std::map<std::string, int> stored;
    std::vector<std::string> order;
    int64_t previous = -1;
    int inverted = 0;
    for (const json& doc : listed.body["data"]["documents"]) {
      ++stored[doc.value("title", "")];
      order.push_back(doc.value("id", ""));
      const int64_t sort = doc.value("sortOrder", int64_t{-1});
      if (sort < previous) ++inverted;
      previous = sort;
    }
    EXPECT_EQ(stored, created) << "every answered create stored once, on " << port;
    EXPECT_EQ(inverted, 0) << "documents listed out of their sort keys' order, on " << port;
    if (first_order.empty()) first_order = order;
    EXPECT_EQ(order, first_order) << "the same order on " << port;
  }
  for (std::unique_ptr<Child>& child : instances) {
    EXPECT_EQ(ExitCodeAfterSignal(*child, SIGINT, 20s), 0) << child->Stderr();
  }
}

// An image of a signed-in account is generated through the gateway on one instance while the
// browser reads the task through the other, as a load balancer sends it: the other leaves the
// run to the instance that runs it, and the task completes with its asset, which both serve.
TEST_F(WebAgentJourney, AnImageTaskReadThroughAnotherInstanceCompletesWithItsAsset) {
  offer_image_ = true;
  Child first({"--workspace", Workspace()}, JourneyEnv());
  const int a = BannerPort(first);
  ASSERT_GT(a, 0) << first.Stderr();
  Child second({"--workspace", dir_ + "/second/workspace"}, JourneyEnv());
  const int b = BannerPort(second);
  ASSERT_GT(b, 0) << second.Stderr();

  const std::string route = "quorvel.image-1";
  const std::string project_id = GenerationConversation(a, b, "image", route);
  ASSERT_FALSE(project_id.empty());
  WebAnswer sent = SendImage(a, route, project_id);
  ASSERT_EQ(sent.status, 200) << sent.raw << first.Stderr();
  const std::string task_path = "/api/v1/generation/tasks/" + sent.body["data"].value("id", "");
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return image_posts_ >= 1;
      },
      30s))
      << first.Stderr();

  // While the gateway works on it, every read through either instance shows it running.
  for (int read = 0; read < 3; ++read) {
    for (int port : {b, a}) {
      WebAnswer task = CallAt(port, "GET", task_path, kAdaCookie);
      EXPECT_EQ(task.status, 200) << task.raw;
      EXPECT_NE(task.body["data"].value("status", ""), "failed") << port << " " << task.raw;
    }
  }
  WebAnswer listed = CallAt(b, "GET", "/api/v1/generation/tasks", kAdaCookie);
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.raw.find("\"failed\""), std::string::npos) << listed.raw;

  {
    std::lock_guard lock(mu_);
    image_done_ = true;
  }
  slow_cv_.notify_all();
  const json task = EndedTask(b, task_path, 60s);
  ASSERT_FALSE(task.is_null()) << "the task never ended" << first.Stderr();
  EXPECT_NE(task.value("status", ""), "failed") << task.dump().substr(0, 2000) << first.Stderr();
  ASSERT_EQ(task["assets"].size(), 1u) << task.dump().substr(0, 2000);
  // The other serves the same result (its attempt records and the asset's metadata may still
  // be written after the task ended).
  const json on_a = CallAt(a, "GET", task_path, kAdaCookie).body["data"];
  EXPECT_EQ(on_a.value("status", ""), task.value("status", "")) << on_a.dump().substr(0, 2000);
  ASSERT_EQ(on_a["assets"].size(), 1u) << on_a.dump().substr(0, 2000);
  EXPECT_EQ(on_a["assets"][0]["assetId"], task["assets"][0]["assetId"]);
  EXPECT_EQ(on_a["assets"][0]["url"], task["assets"][0]["url"]);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(image_posts_, 1);
  }
  EXPECT_EQ(ExitCodeAfterSignal(second, SIGINT, 20s), 0) << second.Stderr();
  EXPECT_EQ(ExitCodeAfterSignal(first, SIGINT, 20s), 0) << first.Stderr();
}

// Another account's cancel, delete and asset delete of a task answer byte for byte as a
// task that is not there, on both instances, while it runs and once it ended (and leave it
// running). Four deletes of one's own task at once through two instances, while readers on
// both read it, answer no 5xx: one deletes it, the rest find it gone, and a read answers the
// task or its absence.
TEST_F(WebAgentJourney, AnotherAccountsTaskAnswersAsOneThatIsNotThereAndDeletesRaceCleanly) {
  offer_image_ = true;
  Child first({"--workspace", Workspace()}, JourneyEnv());
  const int a = BannerPort(first);
  ASSERT_GT(a, 0) << first.Stderr();
  Child second({"--workspace", dir_ + "/second/workspace"}, JourneyEnv());
  const int b = BannerPort(second);
  ASSERT_GT(b, 0) << second.Stderr();
  const std::string route = "quorvel.image-1";
  const std::string project_id = GenerationConversation(a, b, "image", route);
  ASSERT_FALSE(project_id.empty());
  WebAnswer sent = SendImage(a, route, project_id);
  ASSERT_EQ(sent.status, 200) << sent.raw << first.Stderr();
  const std::string id = sent.body["data"].value("id", "");
  ASSERT_GT(id.size(), 4u) << sent.raw;
  const std::string mine = "/api/v1/generation/tasks/" + id;
  const std::string none = "/api/v1/generation/tasks/" + id.substr(0, id.size() - 4) + "0000";
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return image_posts_ >= 1;
      },
      30s))
      << first.Stderr();
  const std::vector<std::string> bo = {std::string("Cookie: ") + kBoCookie};
  const std::vector<std::string> ada = {std::string("Cookie: ") + kAdaCookie};
  auto ask = [](int port, const std::string& method, const std::string& path,
                const std::vector<std::string>& headers) {
    return Ask(port, Probe{.method = method, .path = path}, headers, 60s, /*whole=*/true);
  };
  auto as_unknown = [&](const std::string& when) {
    for (int port : {a, b}) {
      for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
               {"POST", "/cancel"}, {"DELETE", ""}, {"DELETE", "/assets/0"}}) {
        SCOPED_TRACE(when + ": " + method + " " + suffix + " through " + std::to_string(port));
        const RawAnswer theirs = ask(port, method, mine + suffix, bo);
        const RawAnswer unknown = ask(port, method, none + suffix, bo);
        EXPECT_EQ(unknown.status, 404) << unknown.start;
        EXPECT_EQ(theirs.status, unknown.status) << theirs.start;
        EXPECT_EQ(BodyOf(theirs), BodyOf(unknown));
      }
    }
  };
  as_unknown("running");
  {
    std::lock_guard lock(mu_);
    image_done_ = true;
  }
  slow_cv_.notify_all();
  const json task = EndedTask(b, mine, 60s);
  ASSERT_FALSE(task.is_null()) << "the task never ended" << first.Stderr();
  // The other account's cancel did not stop it.
  EXPECT_NE(task.value("status", ""), "failed") << task.dump().substr(0, 2000);
  EXPECT_NE(task.value("status", ""), "cancelled") << task.dump().substr(0, 2000);
  ASSERT_EQ(task["assets"].size(), 1u) << task.dump().substr(0, 2000);
  (void)SettledAssets(a, project_id, kAdaCookie);
  as_unknown("ended");

  std::atomic<bool> deleting{true};
  std::mutex answers_mu;
  std::vector<std::pair<std::string, RawAnswer>> reads;
  std::vector<RawAnswer> deletes;
  std::vector<std::thread> threads;
  for (int port : {a, b}) {
    for (const std::string& path : {mine, mine + "/result"}) {
      threads.emplace_back([&, port, path] {
        while (deleting.load()) {
          RawAnswer r = ask(port, "GET", path, ada);
          std::lock_guard lock(answers_mu);
          reads.emplace_back(path, std::move(r));
        }
      });
    }
  }
  std::vector<std::thread> deleters;
  for (int port : {a, b, a, b}) {
    deleters.emplace_back([&, port] {
      RawAnswer r = ask(port, "DELETE", mine, ada);
      std::lock_guard lock(answers_mu);
      deletes.push_back(std::move(r));
    });
  }
  for (std::thread& t : deleters) t.join();
  deleting = false;
  for (std::thread& t : threads) t.join();
  int deleted = 0;
  for (const RawAnswer& r : deletes) {
    EXPECT_TRUE(r.status == 200 || r.status == 404) << r.start;
    if (r.status == 200) ++deleted;
    if (r.status == 404) {
      EXPECT_EQ(
          BodyOf(r),
          R"({"code":404,"message":"generation task not found","data":null,"success":false})");
    }
  }
  EXPECT_EQ(deleted, 1);
  for (const auto& [path, r] : reads) {
    EXPECT_TRUE(r.status == 200 || r.status == 404) << path << ": " << r.start;
  }
  for (int port : {a, b}) EXPECT_EQ(CallAt(port, "GET", mine, kAdaCookie).status, 404);
  EXPECT_EQ(ExitCodeAfterSignal(second, SIGINT, 20s), 0) << second.Stderr();
  EXPECT_EQ(ExitCodeAfterSignal(first, SIGINT, 20s), 0) << first.Stderr();
}

// An image whose gateway answers with a receipt and works on for a while is polled by the
// instance it was sent through; that instance is killed while the gateway still works. The
// instance that takes the run's lease over polls the same record, never sending the request
// again, and the task completes with its asset on every instance.
TEST_F(WebAgentJourney, AnImageBeingPolledWhenItsInstanceDiesIsPolledOnByAnother) {
  offer_image_ = true;
  {
    std::lock_guard lock(mu_);
    image_receipts_ = true;
  }
  Child first({"--workspace", Workspace()}, JourneyEnv());
  const int a = BannerPort(first);
  ASSERT_GT(a, 0) << first.Stderr();
  Child second({"--workspace", dir_ + "/second/workspace"}, JourneyEnv());
  const int b = BannerPort(second);
  ASSERT_GT(b, 0) << second.Stderr();
  auto third = std::make_unique<Child>(
      std::vector<std::string>{"--workspace", dir_ + "/third/workspace"}, JourneyEnv());
  const int c = BannerPort(*third);
  ASSERT_GT(c, 0) << third->Stderr();

  const std::string route = "quorvel.image-1";
  const std::string project_id = GenerationConversation(a, b, "image", route);
  ASSERT_FALSE(project_id.empty());
  std::string listed_routes;
  ASSERT_TRUE(RouteListed(c, route, &listed_routes)) << listed_routes.substr(0, 2000);
  WebAnswer sent = SendImage(c, route, project_id);
  ASSERT_EQ(sent.status, 200) << sent.raw << third->Stderr();
  const std::string task_path = "/api/v1/generation/tasks/" + sent.body["data"].value("id", "");
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return image_posts_ == 1 && image_polls_ >= 1;
      },
      30s))
      << third->Stderr();

  third->Signal(SIGKILL);
  ASSERT_TRUE(third->Wait(10s));
  third.reset();
  int polls_at_kill = 0;
  {
    std::lock_guard lock(mu_);
    polls_at_kill = image_polls_;
  }
  // A survivor polls the record on; the gateway finishes only then.
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        for (int port : {a, b}) (void)CallAt(port, "GET", task_path, kAdaCookie);
        std::lock_guard lock(mu_);
        return image_polls_ > polls_at_kill;
      },
      60s))
      << "no survivor polled the image\n"
      << first.Stderr() << second.Stderr();
  {
    std::lock_guard lock(mu_);
    image_done_ = true;
  }
  const json task = EndedTask(b, task_path, 60s);
  ASSERT_FALSE(task.is_null()) << "the task never ended";
  EXPECT_NE(task.value("status", ""), "failed")
      << task.dump().substr(0, 2000) << first.Stderr() << second.Stderr();
  ASSERT_EQ(task["assets"].size(), 1u) << task.dump().substr(0, 2000);
  json on_a;
  EXPECT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        on_a = CallAt(a, "GET", task_path, kAdaCookie).body["data"];
        return on_a["assets"].size() == 1;
      },
      30s))
      << on_a.dump().substr(0, 2000);
  EXPECT_EQ(on_a.value("status", ""), task.value("status", ""));
  EXPECT_EQ(on_a["assets"][0]["assetId"], task["assets"][0]["assetId"]);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(image_posts_, 1) << "the image was never requested twice";
  }
  EXPECT_EQ(ExitCodeAfterSignal(second, SIGINT, 20s), 0) << second.Stderr();
  EXPECT_EQ(ExitCodeAfterSignal(first, SIGINT, 20s), 0) << first.Stderr();
}

// A video of a signed-in account is generated through the gateway on one of two instances; the
// other, started beside it, leaves the task to it; when that instance is killed in the middle,
// the survivor takes the task over, polls it to its end without submitting it again, and both
// the task and its video answer on the survivor.
TEST_F(WebAgentJourney, AVideoTaskOfAKilledInstanceIsFinishedOnceByAnother) {
  offer_video_ = true;
  auto first =
      std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, JourneyEnv());
  const int a = BannerPort(*first);
  ASSERT_GT(a, 0) << first->Stderr();
  Child second({"--workspace", dir_ + "/second/workspace"}, JourneyEnv());
  const int b = BannerPort(second);
  ASSERT_GT(b, 0) << second.Stderr();

  const std::string route = "quorvel.video-1";
  const std::string project_id = GenerationConversation(a, b, "video", route);
  ASSERT_FALSE(project_id.empty());
  WebAnswer sent = CallAt(a, "POST", "/api/v1/generation/sessions/s1/messages", kAdaCookie,
                          {{"kind", "video"},
                           {"routeId", route},
                           {"projectId", project_id},
                           {"prompt", "灯笼在夜风里摇"}});
  ASSERT_EQ(sent.status, 200) << sent.raw << first->Stderr();
  // A conversation nobody created is not found, not a server fault.
  WebAnswer stray = CallAt(
      a, "POST", "/api/v1/generation/sessions/nobody/messages", kAdaCookie,
      {{"kind", "video"}, {"routeId", route}, {"projectId", project_id}, {"prompt", "灯笼"}});
  EXPECT_EQ(stray.status, 404) << stray.raw << first->Stderr();
  EXPECT_EQ(stray.body.value("message", ""), "generation session not found") << stray.raw;
  const std::string task_id = sent.body["data"].value("id", "");
  const std::string task_path = "/api/v1/generation/tasks/" + task_id;
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return video_polls_ >= 2;
      },
      30s))
      << first->Stderr();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(video_submits_, 1);
    EXPECT_EQ(video_auth_.front(), "Bearer gateway-user-ada");
  }
  // Both instances answer the task as it runs.
  WebAnswer on_b = CallAt(b, "GET", task_path, kAdaCookie);
  EXPECT_EQ(on_b.status, 200) << on_b.raw << second.Stderr();
  EXPECT_NE(on_b.body["data"].value("status", ""), "failed") << on_b.raw;

  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(10s));
  first.reset();
  {
    std::lock_guard lock(mu_);
    video_done_ = true;
  }
  const json task = EndedTask(b, task_path, 60s);
  ASSERT_FALSE(task.is_null()) << "the task never ended" << second.Stderr();
  EXPECT_NE(task.value("status", ""), "failed") << task.dump().substr(0, 2000) << second.Stderr();
  EXPECT_EQ(task["assets"].size(), 1u) << task.dump().substr(0, 2000);
  // The conversation's tasks are listed without naming its kind; another kind is refused.
  WebAnswer listed = CallAt(b, "GET", "/api/v1/generation/sessions/s1/tasks", kAdaCookie);
  EXPECT_EQ(listed.status, 200) << listed.raw << second.Stderr();
  EXPECT_NE(listed.raw.find(task_id), std::string::npos) << listed.raw;
  WebAnswer other_kind =
      CallAt(b, "GET", "/api/v1/generation/sessions/s1/tasks?kind=image", kAdaCookie);
  EXPECT_EQ(other_kind.status, 400) << other_kind.raw;
  EXPECT_EQ(other_kind.body.value("message", ""),
            "generation conversation kind does not match request kind")
      << other_kind.raw;
  std::this_thread::sleep_for(6s);  // another adoption round finds nothing to do
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(video_submits_, 1);
  }
  EXPECT_EQ(ExitCodeAfterSignal(second, SIGINT, 20s), 0) << second.Stderr();
}

// A video one instance downloaded from the gateway is saved and served by another: the
// instance that downloaded it is stopped as it begins to save it, and later killed, and the
// other finishes the task with the video it never fetched itself.
TEST_F(WebAgentJourney, AVideoOneInstanceDownloadedIsSavedByAnotherWhileItIsStopped) {
  offer_video_ = true;
  BucketGate gate(s3_->Endpoint());
  std::vector<std::string> first_env = JourneyEnv();
  for (std::string& entry : first_env) {
    if (entry.rfind("QUORVEL_ASSET_ENDPOINT=", 0) == 0) {
      entry = "QUORVEL_ASSET_ENDPOINT=" + gate.Endpoint();
    }
  }
  auto first =
      std::make_unique<Child>(std::vector<std::string>{"--workspace", Workspace()}, first_env);
  const int a = BannerPort(*first);
  ASSERT_GT(a, 0) << first->Stderr();
  Child second({"--workspace", dir_ + "/second/workspace"}, JourneyEnv());
  const int b = BannerPort(second);
  ASSERT_GT(b, 0) << second.Stderr();

  const std::string route = "quorvel.video-1";
  const std::string project_id = GenerationConversation(a, b, "video", route);
  ASSERT_FALSE(project_id.empty());
  WebAnswer sent = CallAt(a, "POST", "/api/v1/generation/sessions/s1/messages", kAdaCookie,
                          {{"kind", "video"},
                           {"routeId", route},
                           {"projectId", project_id},
                           {"prompt", "灯笼在夜风里摇"}});
  ASSERT_EQ(sent.status, 200) << sent.raw << first->Stderr();
  const std::string task_path = "/api/v1/generation/tasks/" + sent.body["data"].value("id", "");
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return video_polls_ >= 1;
      },
      30s))
      << first->Stderr();
  gate.Arm();
  {
    std::lock_guard lock(mu_);
    video_done_ = true;
  }
  // The first instance has the video and begins to save it into the library: it stops there.
  ASSERT_TRUE(gate.WaitHeld(60s)) << first->Stderr();
  first->Signal(SIGSTOP);

  const json task = EndedTask(b, task_path, 90s);
  ASSERT_FALSE(task.is_null()) << "the task never ended" << second.Stderr();
  EXPECT_NE(task.value("status", ""), "failed") << task.dump().substr(0, 2000) << second.Stderr();
  ASSERT_EQ(task["assets"].size(), 1u) << task.dump().substr(0, 2000);
  const std::string url = task["assets"][0].value("url", "");
  EXPECT_TRUE(ContentAt(b, url, kAdaCookie) == VideoBytes()) << url;

  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(10s));
  first.reset();
  EXPECT_TRUE(ContentAt(b, url, kAdaCookie) == VideoBytes()) << url;
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(video_submits_, 1);
    EXPECT_EQ(video_downloads_, 1);
  }
  EXPECT_EQ(ExitCodeAfterSignal(second, SIGINT, 20s), 0) << second.Stderr();
}

// The database is out of the reach of the instance running a turn for 30 s. That instance
// stops the turn before its lease can run out; the other takes the turn over and ends it,
// once; and when the first reaches the database again it stores nothing more of the turn:
// one end of the run in the session's events, nothing of the run after it, and what was
// stored before the outage still there.
TEST_F(WebAgentJourney, ADatabaseOutageMidTurnEndsTheTurnOnce) {
  Result<URL> stored_at = ParseURL(pg_->url());
  PLUVO_ASSERT_OK(stored_at);
  TcpRelay relay(pluvo::cmd::testing::ServerPort(*stored_at), /*open=*/true);
  Child first({"--workspace", Workspace()},
              WebEnv({"QUORVEL_DB_DRIVER=postgres",
                      "QUORVEL_POSTGRES_DSN=" + pluvo::cmd::testing::Through(*stored_at, relay)}));
  const int a = BannerPort(first);
  ASSERT_GT(a, 0) << first.Stderr();
  Child second({"--workspace", dir_ + "/second/workspace"}, JourneyEnv());
  const int b = BannerPort(second);
  ASSERT_GT(b, 0) << second.Stderr();

  WebAnswer project = CallAt(a, "POST", "/api/v1/projects", kAdaCookie, {{"name", "夜市"}});
  ASSERT_EQ(project.status, 200) << project.raw << first.Stderr();
  const std::string sessions =
      "/api/v1/projects/" + project.body["data"].value("id", "") + "/agent/sessions";
  WebAnswer session = CallAt(a, "POST", sessions, kAdaCookie, json::object());
  ASSERT_EQ(session.status, 200) << session.raw;
  const std::string base = sessions + "/" + session.body["data"].value("sessionId", "");
  EventStream on_b(b, base + "/events", {{"Cookie", kAdaCookie}});
  ASSERT_TRUE(on_b.WaitForType("agent.session.connected", 10s)) << on_b.Types();

  WebAnswer slow = CallAt(a, "POST", base + "/messages", kAdaCookie,
                          {{"prompt", kSlowPrompt}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(slow.status, 200) << slow.raw << first.Stderr();
  const std::string run = slow.body["data"].value("runId", "");
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return slow_requests_ >= 1;
      },
      30s))
      << first.Stderr();

  relay.Close();
  const auto cut = std::chrono::steady_clock::now();
  // The other instance ends the turn once its lease has run out.
  const json ended = WaitForTurnEnd(base, kAdaCookie, b);
  EXPECT_EQ(ended.value("lastStatus", ""), "cancelled") << ended.dump() << second.Stderr();
  std::this_thread::sleep_until(cut + 30s);
  relay.Open();
  // The model answers the first instance's request now: a turn still running there would go
  // on and store what it gets.
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  slow_cv_.notify_all();
  ASSERT_TRUE(pluvo::testsupport::Eventually(
      [&] { return CallAt(a, "GET", base + "/status", kAdaCookie).status == 200; }, 30s))
      << first.Stderr();
  std::this_thread::sleep_for(8s);  // what the first would still store has been stored

  EventStream replay(b, base + "/events", {{"Cookie", kAdaCookie}});
  ASSERT_TRUE(replay.WaitForType("agent.session.replay.completed", 20s)) << replay.Types();
  auto ends_run = [&](const json& e) {
    const std::string type = e.value("type", "");
    return (type == "agent.run.cancelled" || type == "agent.run.failed" ||
            type == "agent.run.completed") &&
           e.dump().find(run) != std::string::npos;
  };
  int ends = 0;
  bool after_end = false;
  for (const json& e : replay.Events()) {
    if (e.value("type", "") == "agent.session.replay.completed") break;
    if (ends > 0 && e.dump().find(run) != std::string::npos) after_end = true;
    if (ends_run(e)) ++ends;
  }
  EXPECT_EQ(ends, 1) << replay.Types();
  EXPECT_FALSE(after_end) << replay.Types();
  int live_ends = 0;
  for (const json& e : on_b.Events()) live_ends += ends_run(e) ? 1 : 0;
  EXPECT_EQ(live_ends, 1) << on_b.Types();
  // The turn stays ended as the takeover ended it, on both instances; the prompt stored
  // before the outage is still there.
  for (int port : {a, b}) {
    WebAnswer status = CallAt(port, "GET", base + "/status", kAdaCookie);
    EXPECT_EQ(status.body["data"].value("lastStatus", ""), "cancelled") << port << status.raw;
    WebAnswer chat = CallAt(port, "GET", base + "/chat", kAdaCookie);
    EXPECT_EQ(chat.status, 200) << chat.raw;
    EXPECT_NE(chat.raw.find(kSlowPrompt), std::string::npos) << chat.raw;
  }
  EXPECT_EQ(ExitCodeAfterSignal(second, SIGINT, 20s), 0) << second.Stderr();
  EXPECT_EQ(ExitCodeAfterSignal(first, SIGINT, 20s), 0) << first.Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::web_journeys
