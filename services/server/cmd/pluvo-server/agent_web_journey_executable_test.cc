// The hosted web target as an operator stands it up and a signed-in browser uses it: the real
// executable on PostgreSQL with its libraries in the S3-compatible test server, a loopback
// stand-in of the business service that signs browsers in, issues the run's model credential
// and speaks the model's Responses stream, and a client that reads only REST answers and the
// session's event stream.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::web_journeys {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::EventStream;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ResponsesText;
using pluvo::cmd::testing::ResponsesToolCall;
using pluvo::cmd::testing::WebAnswer;
using pluvo::cmd::testing::WebTargetTest;
using pluvo::commercialruntime::account::testing::Envelope;
using pluvo::commercialruntime::account::testing::ServeBrowserSessions;
using pluvo::commercialruntime::account::testing::ServePersonalBenefitSource;

constexpr char kAdaCookie[] = "s=ada-cookie-71f0";
constexpr char kBoCookie[] = "s=bo-cookie-2c9d";
constexpr char kBucket[] = "pluvo-web";
constexpr char kModel[] = "quorvel/text-1";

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
      res.set_content(q::Json{{"data", {item}}}.dump(), "application/json");
    });
    business_.server().Post(R"(/api/v1/(.*)responses)",
                            [this](const httplib::Request& req, httplib::Response& res) {
                              const json body = Record(req);
                              res.set_content(Script(body), "text/event-stream");
                            });
    StartStandIns(kBucket);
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
    WebAnswer answer = WebTargetTest::Call(method, path, cookie, body);
    answers_.push_back(method + " " + path + " → " + answer.raw);
    return answer;
  }

  std::unique_ptr<pluvo::sqldb::testing::PostgresTestDatabase> pg_;
  std::mutex mu_;
  std::vector<ModelRequest> model_requests_;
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

  WebAnswer sent = Call("POST", base + "/messages", kAdaCookie,
                        {{"prompt", "把开场写热闹些"}, {"model", {{"value", kModel}}}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  const std::string run_id = sent.body["data"].value("runId", "");

  // The write waits for the account's approval, asked on the stream and given on its route.
  std::optional<json> asked = events.WaitFor(
      [](const json& e) {
        return e.value("type", "") == "agent.ui" && e.dump().find("approve") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(asked) << events.Types() << Seen() << child.Stderr();
  // The session's status names the waiting interaction once the run has recorded it.
  json waiting;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    WebAnswer status = Call("GET", base + "/status", kAdaCookie);
    ASSERT_EQ(status.status, 200) << status.raw;
    waiting = status.body;
    if (waiting["data"].value("pendingInteractionIds", json::array()).size() == 1) break;
  }
  ASSERT_EQ(waiting["data"].value("pendingInteractionIds", json::array()).size(), 1u)
      << waiting.dump();
  const std::string interaction = waiting["data"]["pendingInteractionIds"][0];
  WebAnswer approved = Call("POST", base + "/interactions/" + interaction + "/decision", kAdaCookie,
                            {{"sessionId", session.body["data"].value("sessionId", "")},
                             {"runId", run_id},
                             {"interactionId", interaction},
                             {"actionId", "approve"}});
  ASSERT_EQ(approved.status, 200) << approved.raw << asked->dump();
  const json done = WaitForTurnEnd(base, kAdaCookie);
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

}  // namespace
}  // namespace pluvo::cmd::web_journeys
