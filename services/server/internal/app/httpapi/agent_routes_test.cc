// The agent session, message and decision routes over loopback HTTP: the route area's
// handlers over the facade and the real agent application (coordinator and state store on
// SQLite and the PostgreSQL test server), with a scripted engine that holds a run open until
// the test lets it finish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/app/httpapi/api.h"
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/agent/application_test_support.h"
#include "services/server/internal/service/events/broker.h"

namespace pluvo::app::httpapi {
namespace {

namespace ag = pluvo::agent;
using JSON = nlohmann::json;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each test calls Serve() itself, because some want no agent application. Until then client_ is
// null, so Serve() has to come before Call() and the helpers built on it.
class AgentRoutesTest : public service::agent::testing::AgentApplicationTest {
 protected:
  void Serve(bool with_application = true) {
    // Every run blocks on the gate and then ends with an empty result, so a test decides how long
    // a session counts as running.
    engine_->SetScript([this](const Context& ctx, ag::RunRequest&, ag::EventSink&) {
      gate_.Wait(ctx);
      return Result<ag::RunResult>(ag::RunResult{});
    });
    // Comes before the API is built, because app_ is read into its configuration below.
    if (with_application) Start();
    api_ =
        std::make_shared<API>(APIConfig{.chat = chat_,
                                        .events = std::make_shared<service::events::Broker>(
                                            std::make_shared<service::events::AgentEventBroker>()),
                                        .agent_application = with_application ? app_ : nullptr});
    http::routes::Handlers handlers;
    // Stands in for the project check: only the id "legacy" is read-only, and the empty Error lets
    // the others through.
    handlers.require_project_writable = [](std::string_view project) {
      return project == "legacy" ? domain::ErrLegacyProjectReadOnly : Error();
    };
    AgentRouteArea(api_, chat_)(handlers);
    httpserver::Router router;
    http::routes::Register(router, handlers);
    // Registration returns nothing; a bad route shows up only in the router's error, so it is
    // checked before serving.
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    // The port is known only once the server exists, so the client is made second.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override {
    // The gate opens first, so that a run still held by the engine can end before the fixture
    // below it is torn down. The client goes before the server it talks to.
    gate_.Open();
    client_.reset();
    server_.reset();
    AgentApplicationTest::TearDown();
  }

  // The envelope with the HTTP status folded in; an empty body gives only the status.
  JSON Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // Any method other than GET and POST is sent as DELETE, and body is used for POST alone.
    httplib::Result res = method == "GET"    ? client_->Get(path)
                          : method == "POST" ? client_->Post(path, body, "application/json")
                                             : client_->Delete(path);
    // With no answer at all the test is marked as failed and the object carries no status, which
    // Outcome() turns into 0 and an empty message.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return JSON::object();
    }
    // JSON::parse throws on an empty string, which is what a 204 answer carries.
    JSON envelope = res->body.empty() ? JSON::object() : JSON::parse(res->body);
    envelope["status"] = res->status;
    envelope["rawBody"] = res->body;
    return envelope;
  }
  // Reduces an answer to the pair the tests compare. A missing message reads as an empty string
  // instead of throwing.
  static std::pair<int, std::string> Outcome(const JSON& answer) {
    return {answer.value("status", 0), answer.value("message", std::string())};
  }
  std::string Create(const std::string& path, const std::string& body = "") {
    JSON created = Call("POST", path, body);
    EXPECT_EQ(created["status"], 200) << created.dump();
    return created["data"].value("sessionId", std::string());
  }
  // A message that starts a run the engine holds open.
  std::string StartRun(const std::string& session, const std::string& project = "") {
    // With project "p1" the message goes to /api/v1/projects/p1/agent/sessions/<session>/messages;
    // without one, to the account-wide route.
    const std::string base = project.empty() ? "/api/v1" : "/api/v1/projects/" + project;
    // The body names session "x" while the route names the real one, so every run started here
    // also relies on the route's id winning.
    JSON sent = Call("POST", base + "/agent/sessions/" + session + "/messages",
                     R"({"sessionId":"x","prompt":"写一个开场"})");
    EXPECT_EQ(sent["status"], 200) << sent.dump();
    return sent["data"].value("runId", std::string());
  }
  // Project must be the one the session was created under, or left empty for an account-wide
  // session, because the status check below looks the session up by both.
  void FinishRun(const std::string& session, const std::string& run,
                 const std::string& project = "") {
    gate_.Open();
    PLUVO_ASSERT_OK(app_->WaitRun(ctx_, session, run).second);
    // The session takes the next message once the run's ending is wound up.
    for (int i = 0; i < 500 && app_->SessionStatus(ctx_, project, session).first.running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Holds the scripted engine in every run until a test, or TearDown(), opens it.
  ag::agenttest::Gate gate_;
  std::shared_ptr<API> api_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_P(AgentRoutesTest, ProjectCreateReusesTheCurrentSessionUnlessAskedForANewOne) {
  Serve();
  const std::string first = Create("/api/v1/projects/p1/agent/sessions");
  // The prefix is followed by exactly 16 lowercase hex digits.
  EXPECT_THAT(first, MatchesRegex("session-[0-9a-f]{16}"));
  EXPECT_EQ(Create("/api/v1/projects/p1/agent/sessions"), first);
  const std::string fresh = Create("/api/v1/projects/p1/agent/sessions", R"({"newSession":true})");
  EXPECT_NE(fresh, first);
  // The account-wide create always makes a new session.
  const std::string global = Create("/api/v1/agent/sessions");
  EXPECT_NE(Create("/api/v1/agent/sessions"), global);

  JSON bogus = Call("POST", "/api/v1/projects/p1/agent/sessions", R"({"bogus":1})");
  EXPECT_EQ(bogus["status"], 400);
  // Only the prefix is compared, as the rest is the detail of the decoding error.
  EXPECT_THAT(bogus["message"].get<std::string>(), StartsWith("invalid json body: "));

  JSON listed = Call("GET", "/api/v1/projects/p1/agent/sessions");
  ASSERT_EQ(listed["status"], 200) << listed.dump();
  // The two are first and fresh. The repeated create reused first, the refused body made nothing,
  // and the account-wide sessions do not show up under p1.
  EXPECT_EQ(listed["data"]["sessions"].size(), 2u);

  // Continuing a session that never ran is refused; the new session is not made.
  JSON cont = Call("POST", "/api/v1/projects/p1/agent/sessions",
                   R"({"continueFromSessionId":")" + first + R"("})");
  EXPECT_EQ(Outcome(cont), std::pair(400, std::string("无法续接此会话")));
}

TEST_P(AgentRoutesTest, ReadsAndLifecycleAnswerTheirStatuses) {
  Serve();
  // Requests that fail without any session having been made. "Archived" with a capital is refused
  // while "archived" is accepted further down, so the lifecycle is matched by case. Preparing an
  // unknown session answers 409, where the other calls on it answer 404.
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/api/v1/agent/sessions?lifecycle=Archived", 400,
       "unsupported agent session lifecycle"},
      {"GET", "/api/v1/agent/sessions/nope/status", 404, "agent session not found"},
      {"POST", "/api/v1/agent/sessions/nope/cancel", 404, "agent session not found"},
      {"POST", "/api/v1/agent/sessions/nope/archive", 404, "agent session not found"},
      {"DELETE", "/api/v1/agent/sessions/nope", 404, "agent session not found"},
      {"GET", "/api/v1/projects/-/agent/sessions", 400, "invalid projectId"},
      {"POST", "/api/v1/agent/sessions/nope/prepare-pi", 409,
       "无法准备此会话，请检查会话状态后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Outcome(Call(c.method, c.path)), std::pair(c.status, c.message));
  }
  // A project session is not found through another project's routes.
  const std::string p1 = Create("/api/v1/projects/p1/agent/sessions");
  EXPECT_EQ(Outcome(Call("GET", "/api/v1/projects/p2/agent/sessions/" + p1 + "/status")),
            std::pair(404, std::string("agent session not found")));
  JSON status = Call("GET", "/api/v1/projects/p1/agent/sessions/" + p1 + "/status");
  ASSERT_EQ(status["status"], 200) << status.dump();
  EXPECT_EQ(status["data"]["sessionId"], p1);
  // With nothing pending the field is an empty array, not null and not left out.
  EXPECT_EQ(status["data"]["pendingInteractionIds"], JSON::array());

  const std::string s = Create("/api/v1/agent/sessions");
  // The gate is still closed, so this run stays open and the archive and delete below meet a
  // running session.
  const std::string run = StartRun(s);
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions/" + s + "/archive")),
            std::pair(409, std::string("running agent session cannot be changed")));
  EXPECT_EQ(Outcome(Call("DELETE", "/api/v1/agent/sessions/" + s)),
            std::pair(409, std::string("running agent session cannot be changed")));
  JSON running = Call("GET", "/api/v1/agent/sessions/running");
  ASSERT_EQ(running["status"], 200);
  // Only the session with the open run is listed; the idle one made under p1 is not.
  ASSERT_EQ(running["data"]["sessions"].size(), 1u);
  EXPECT_EQ(running["data"]["sessions"][0]["sessionId"], s);
  // Archiving is refused while the run is open, so it has to finish first.
  FinishRun(s, run);

  JSON archived = Call("POST", "/api/v1/agent/sessions/" + s + "/archive");
  ASSERT_EQ(archived["status"], 200) << archived.dump();
  EXPECT_EQ(archived["data"]["sessionId"], s);
  JSON listed = Call("GET", "/api/v1/agent/sessions?lifecycle=archived");
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u);
  // An archived session still exists, so a message to it gets a 409 that asks for it to be
  // restored, not a 404.
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions/" + s + "/messages",
                         R"({"sessionId":")" + s + R"(","prompt":"继续"})")),
            std::pair(409, std::string("Agent 会话已归档，请恢复后重试")));

  JSON deleted = Call("DELETE", "/api/v1/agent/sessions/" + s);
  // A successful delete answers 204 with no body, hence the check of the raw text and not of an
  // envelope.
  EXPECT_EQ(deleted["status"], 204);
  EXPECT_EQ(deleted["rawBody"], "");
  // Once deleted, the session answers like one that never existed.
  EXPECT_EQ(Call("GET", "/api/v1/agent/sessions/" + s + "/status")["status"], 404);
}

TEST_P(AgentRoutesTest, MessagesGoToTheRouteSessionAndProject) {
  Serve();
  // An account-wide session that the first case names in its body; no run may end up in it.
  const std::string other = Create("/api/v1/agent/sessions");
  // The bodies name another session, another project, or nothing. In each case the run has to land
  // in the session and project of the route.
  struct Case {
    std::string name, body;
  } cases[] = {
      {"another session", R"({"sessionId":")" + other + R"(","prompt":"写"})"},
      {"another project", R"({"sessionId":"x","projectId":"p2","prompt":"写"})"},
      {"no ids", R"({"prompt":"写"})"},
  };
  // Opened ahead of the loop, since these runs need not be held and WaitRun() below would
  // otherwise wait on the closed gate.
  gate_.Open();
  std::string s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session each time: the next turn of one waits for the last one's wind-up.
    s = Create("/api/v1/projects/p1/agent/sessions", R"({"newSession":true})");
    JSON sent = Call("POST", "/api/v1/projects/p1/agent/sessions/" + s + "/messages", c.body);
    ASSERT_EQ(sent["status"], 200) << sent.value("message", std::string());
    const std::string run = sent["data"]["runId"];
    PLUVO_ASSERT_OK(app_->WaitRun(ctx_, s, run).second);
    // The run must not be found under the other session, not even when the body named it.
    EXPECT_FALSE(app_->Run(ctx_, other, run).ok());
  }
  // An unknown field refuses the whole body; it is not dropped in silence.
  JSON unknown = Call("POST", "/api/v1/projects/p1/agent/sessions/" + s + "/messages",
                      R"({"prompt":"写","bogus":true})");
  EXPECT_EQ(unknown["status"], 400);
  EXPECT_THAT(unknown["message"].get<std::string>(), StartsWith("invalid json body: "));
  // s belongs to p1, and a session asked for through another project normally answers 404. The 403
  // therefore shows that the read-only check comes before the session lookup.
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/projects/legacy/agent/sessions/" + s + "/messages",
                         R"({"prompt":"写"})")),
            std::pair(403, std::string("旧项目为只读，仅支持查看、预览和导出")));
}

TEST_P(AgentRoutesTest, DecisionsTakeTheirIdsFromTheRoute) {
  Serve();
  const std::string s = Create("/api/v1/agent/sessions");
  const std::string run = StartRun(s);
  const std::string interaction = "/api/v1/agent/sessions/" + s + "/interactions/ask-1/decision";
  // The route supplies the session and interaction ids but not the run id, which the body must
  // carry; here it is left out.
  EXPECT_EQ(Outcome(Call("POST", interaction, R"({"actionId":"ok"})")),
            std::pair(400, std::string("resolving Agent interaction: session, run, and "
                                       "interaction ids are required")));
  // The run id is given this time, so the refusal comes from the unknown field x.
  JSON unknown = Call("POST", interaction, R"({"runId":")" + run + R"(","actionId":"ok","x":1})");
  EXPECT_EQ(unknown["status"], 400);
  EXPECT_THAT(unknown["message"].get<std::string>(), StartsWith("invalid json body: "));

  // The route's request id wins over the body's; no such request is pending.
  JSON permission =
      Call("POST", "/api/v1/agent/sessions/" + s + "/permission-requests/perm-9/decision",
           R"({"sessionId":"other","requestId":"perm-1","optionId":"allow_once"})");
  EXPECT_EQ(Outcome(permission), std::pair(404, std::string("permission request not found")));
  FinishRun(s, run);
}

TEST_P(AgentRoutesTest, WithoutTheApplicationAgentCallsAreUnavailable) {
  // Chat and the event broker are still set up; only the agent application is null.
  Serve(false);
  // Creating a session answers 500, while the message and permission calls below answer 503. The
  // client sees "internal error" for all three, not the facade's own text about the runtime.
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions")),
            std::pair(500, std::string("internal error")));
  // Neither s1 nor r1 was ever made, yet the answer is not 404: the missing application is noticed
  // before any lookup.
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions/s1/messages", R"({"prompt":"写"})")),
            std::pair(503, std::string("internal error")));
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions/s1/permission-requests/r1/decision",
                         R"({"optionId":"allow_once"})")),
            std::pair(503, std::string("internal error")));
}

// Sessions and their lifecycle live in the state store, so each test is repeated for every engine
// listed.
INSTANTIATE_TEST_SUITE_P(Engines, AgentRoutesTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::app::httpapi
