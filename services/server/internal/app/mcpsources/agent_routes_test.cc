// The agent session, message and decision routes, the session event stream and the chat
// over loopback HTTP: the route area's handlers over the facade and the real agent
// application (coordinator and state store on SQLite and the PostgreSQL test server), with
// a scripted engine that holds a run open until the test lets it finish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/app/features/agents/module.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/agentroutes/api.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/agentapp/application_test_support.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/broker.h"

namespace pluvo::app::mcpsources {
namespace {

using http::agentroutes::API;
using http::agentroutes::APIConfig;

namespace ag = pluvo::agent;
using JSON = nlohmann::json;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Fixture that puts the agent routes behind a real loopback server. A test calls Serve once, talks
// to the routes through Call or ReadStream, and publishes straight into the broker the streams
// read from. Each run of the default script blocks on gate_, so a test can look at a running
// session for as long as it needs and then end the run with FinishRun.
class AgentRoutesTest : public service::agentapp::testing::AgentApplicationTest {
 protected:
  // Builds the stack from the inside out: engine script, application, broker, API, route handlers,
  // router, server, client. Each part takes the one before it, so the order matters. With
  // with_application false nothing is started and the API gets a null application, while the
  // routes are still registered.
  void Serve(
      bool with_application = true,
      const std::function<void(service::agentapp::AgentApplicationConfig&)>& adjust = nullptr) {
    // The script ignores the request and the sink. It waits for the gate or the run's context and
    // then reports an empty, successful result, so how long a run lasts is decided by the test
    // alone.
    engine_->SetScript([this](const Context& ctx, ag::RunRequest&, ag::EventSink&) {
      gate_.Wait(ctx);
      return Result<ag::RunResult>(ag::RunResult{});
    });
    if (with_application) Start(adjust);
    // Journalled as in the server, so that streams can replay what was published.
    broker_ = std::make_shared<service::events::AgentEventBroker>(
        service::chat::AgentEventJournal(chat_));
    // The API's broker wraps the same broker_ that PublishEvent uses; with a separate one, nothing
    // a test publishes would reach a stream.
    api_ = std::make_shared<API>(
        APIConfig{.chat = chat_,
                  .events = std::make_shared<service::events::Broker>(broker_),
                  .agent_application = with_application ? app_ : nullptr});
    http::routes::Handlers handlers;
    // Only the project id "legacy" is read-only here. Any other id passes this check without
    // having been set up first.
    handlers.require_project_writable = [](std::string_view project) {
      return project == "legacy" ? domain::ErrLegacyProjectReadOnly : Error();
    };
    // Routes returns a function that fills in the handlers. It has to run before Register, which
    // turns them into routes. The heartbeat and the account check interval are fixed at this
    // point, so changing verification_ later has no effect.
    agentsmodule::Routes(api_, chat_,
                         {.heartbeat = kPing, .account_check = verification_})(handlers);
    httpserver::Router router;
    http::routes::Register(router, handlers);
    PLUVO_ASSERT_OK(router.Err());
    httpserver::Handler handler = router.AsHandler();
    if (bind_request_) {
      // As the web target's account middleware does, ahead of every route.
      handler = [inner = std::move(handler), bind = bind_request_](httpserver::Request& req,
                                                                   httpserver::ResponseWriter& w) {
        req.SetContext(bind(req.Context()));
        inner(req, w);
      };
    }
    server_ = std::make_unique<httpserver::testing::TestServer>(std::move(handler));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  // The gate opens first so that a run still held by a failed test can end. Client and server go
  // next, while the application that the handlers use still exists; the base class takes that down
  // last.
  void TearDown() override {
    gate_.Open();
    client_.reset();
    server_.reset();
    AgentApplicationTest::TearDown();
  }

  // The envelope with the HTTP status folded in; an empty body gives only the status.
  JSON Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // Any method other than GET and POST is sent as DELETE, and the body is used for POST only.
    httplib::Result res = method == "GET"    ? client_->Get(path)
                          : method == "POST" ? client_->Post(path, body, "application/json")
                                             : client_->Delete(path);
    // The helper returns a value, so it cannot use a fatal assertion. It records the failure and
    // returns an empty object, which Outcome then reads as status 0 with an empty message.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return JSON::object();
    }
    // Parsing throws on a body that is not JSON, so event streams go through ReadStream instead.
    // The empty case is needed for answers such as the 204 of a delete.
    JSON envelope = res->body.empty() ? JSON::object() : JSON::parse(res->body);
    // The HTTP status is written at the top level, next to "data" and "message". A status inside
    // "data" stays apart from it.
    envelope["status"] = res->status;
    envelope["rawBody"] = res->body;
    return envelope;
  }
  // Pairs status and message so that one comparison checks both and a failure prints both, for
  // example {404, "agent session not found"}. A key that is absent counts as 0 or as an empty
  // string.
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
    // An empty project selects the account-wide routes. The body's sessionId "x" matches no
    // session on purpose: the one in the path decides.
    const std::string base = project.empty() ? "/api/v1" : "/api/v1/projects/" + project;
    JSON sent = Call("POST", base + "/agent/sessions/" + session + "/messages",
                     R"({"sessionId":"x","prompt":"写一个开场"})");
    EXPECT_EQ(sent["status"], 200) << sent.dump();
    return sent["data"].value("runId", std::string());
  }
  // Ends a held run and waits in two steps: first for the run's result, then for the session to
  // stop counting as running, polled 500 times at 10 ms, so about five seconds at most. The
  // project must be the session's own, since the status is looked up under it. The gate stays
  // open, so later runs of the test end at once.
  void FinishRun(const std::string& session, const std::string& run,
                 const std::string& project = "") {
    gate_.Open();
    PLUVO_ASSERT_OK(app_->WaitRun(ctx_, session, run).second);
    // The session takes the next message once the run's ending is wound up.
    for (int i = 0; i < 500 && app_->SessionStatus(ctx_, project, session).first.running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Short, so that a quiet stream soon sends a ping. The stream tests take a ping as the sign that
  // nothing more is on its way.
  static constexpr std::chrono::milliseconds kPing{300};
  // Set before Serve: the account re-check interval of streams, and what every request's
  // context gets before the routes see it.
  std::chrono::milliseconds verification_{30'000};
  // When left empty, Serve installs no wrapper and requests go straight to the router.
  std::function<Context(const Context&)> bind_request_;

  // Publishes past the HTTP layer, directly into the journalled broker. An empty project means the
  // account-wide agent, an empty session an event of the project as a whole. The random event id
  // set here is not the "id:" a stream shows; that is the event's sequence number in the journal,
  // counted for the session within its project scope.
  void PublishEvent(const std::string& project, const std::string& session, std::string type,
                    std::string message = "", std::string phase = "") {
    service::agentcontracts::AgentEvent event;
    event.id = API::NewEventID();
    event.project_id = project;
    event.session_id = session;
    event.type = std::move(type);
    event.message = std::move(message);
    event.phase = std::move(phase);
    event.created_at = "2026-12-29T05:00:00Z";
    broker_->Publish(std::move(event));
  }

  // What one stream read collected. A status still 0 means that no response headers arrived.
  struct StreamRead {
    int status = 0;
    std::string content_type;
    std::string body;
  };
  // Reads the stream until `done` holds for what arrived (or the read times out after
  // `limit`); each arrival is also shown to `seen`.
  StreamRead ReadStream(const std::string& path, const httplib::Headers& headers,
                        const std::function<bool(const std::string&)>& done,
                        const std::function<void(const std::string&)>& seen = nullptr,
                        std::chrono::seconds limit = std::chrono::seconds(10)) {
    // A client of its own keeps the long read timeout and the connection cut off midway away from
    // client_, which the test goes on using.
    httplib::Client client("127.0.0.1", server_->port());
    // This timeout covers the silence between two arrivals, and every ping starts it anew, so the
    // deadline below is needed as well. The deadline is looked at only on an arrival: with a limit
    // of 10 s, data at 9 s followed by silence ends the read at about 19 s.
    client.set_read_timeout(limit);
    StreamRead read;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The result is dropped because stopping from the receiver makes the client report a cancelled
    // request even when all went well. Tests judge by the status and body gathered here.
    client.Get(
        path, headers,
        [&](const httplib::Response& res) {
          read.status = res.status;
          read.content_type = res.get_header_value("Content-Type");
          return true;
        },
        [&](const char* data, size_t size) {
          // The text is accumulated because an event may be split over several arrivals; both
          // callbacks therefore get everything so far, not just the new piece.
          read.body.append(data, size);
          // Called before done, so the arrival that ends the read is shown to it too.
          if (seen) seen(read.body);
          return !done(read.body) && std::chrono::steady_clock::now() < deadline;
        });
    return read;
  }
  static bool Has(const std::string& body, std::string_view text) {
    return body.find(text) != std::string::npos;
  }

  // Shared by all runs of the test: one Open lets the current run and the later ones through.
  ag::agenttest::Gate gate_;
  std::shared_ptr<service::events::AgentEventBroker> broker_;
  std::shared_ptr<API> api_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Covers how a create chooses between the current session and a new one, and that a refused create
// leaves nothing behind.
TEST_P(AgentRoutesTest, ProjectCreateReusesTheCurrentSessionUnlessAskedForANewOne) {
  Serve();
  const std::string first = Create("/api/v1/projects/p1/agent/sessions");
  EXPECT_THAT(first, MatchesRegex("session-[0-9a-f]{16}"));
  EXPECT_EQ(Create("/api/v1/projects/p1/agent/sessions"), first);
  const std::string fresh = Create("/api/v1/projects/p1/agent/sessions", R"({"newSession":true})");
  EXPECT_NE(fresh, first);
  // The account-wide create always makes a new session.
  const std::string global = Create("/api/v1/agent/sessions");
  EXPECT_NE(Create("/api/v1/agent/sessions"), global);

  // Unknown fields are refused, not ignored. Only the start of the message is compared, since the
  // rest is the parser's own wording.
  JSON bogus = Call("POST", "/api/v1/projects/p1/agent/sessions", R"({"bogus":1})");
  EXPECT_EQ(bogus["status"], 400);
  EXPECT_THAT(bogus["message"].get<std::string>(), StartsWith("invalid json body: "));

  JSON listed = Call("GET", "/api/v1/projects/p1/agent/sessions");
  ASSERT_EQ(listed["status"], 200) << listed.dump();
  // Two: the first session, which the second create returned again, and the one made with
  // newSession. The account-wide sessions do not belong to p1, and the refused body made none.
  EXPECT_EQ(listed["data"]["sessions"].size(), 2u);

  // Continuing a session that never ran is refused; the new session is not made.
  JSON cont = Call("POST", "/api/v1/projects/p1/agent/sessions",
                   R"({"continueFromSessionId":")" + first + R"("})");
  EXPECT_EQ(Outcome(cont), std::pair(400, std::string("无法续接此会话")));
}

// Goes from requests that fail without any state, through a session asked for under the wrong
// project, to one session followed from running to archived to deleted.
TEST_P(AgentRoutesTest, ReadsAndLifecycleAnswerTheirStatuses) {
  Serve();
  // The lifecycle value is matched by case: "Archived" is refused here, while "archived" is
  // accepted further down. Preparing an unknown session answers 409, where the other calls on an
  // unknown session answer 404.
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
  // The list must be there as an empty array; null or an absent key would not compare equal.
  EXPECT_EQ(status["data"]["pendingInteractionIds"], JSON::array());

  const std::string s = Create("/api/v1/agent/sessions");
  // The run stays held until FinishRun, so the session is certain to be running during the two
  // refusals and the listing that follow.
  const std::string run = StartRun(s);
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions/" + s + "/archive")),
            std::pair(409, std::string("running agent session cannot be changed")));
  EXPECT_EQ(Outcome(Call("DELETE", "/api/v1/agent/sessions/" + s)),
            std::pair(409, std::string("running agent session cannot be changed")));
  JSON running = Call("GET", "/api/v1/agent/sessions/running");
  ASSERT_EQ(running["status"], 200);
  // Exactly one, although the p1 session exists too: that one has no run.
  ASSERT_EQ(running["data"]["sessions"].size(), 1u);
  EXPECT_EQ(running["data"]["sessions"][0]["sessionId"], s);
  FinishRun(s, run);

  // The call refused with 409 a moment ago succeeds now. FinishRun has waited until the session no
  // longer counts as running, without which this could still meet the same refusal.
  JSON archived = Call("POST", "/api/v1/agent/sessions/" + s + "/archive");
  ASSERT_EQ(archived["status"], 200) << archived.dump();
  EXPECT_EQ(archived["data"]["sessionId"], s);
  JSON listed = Call("GET", "/api/v1/agent/sessions?lifecycle=archived");
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u);
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions/" + s + "/messages",
                         R"({"sessionId":")" + s + R"(","prompt":"继续"})")),
            std::pair(409, std::string("Agent 会话已归档，请恢复后重试")));

  // An archived session can be deleted without being restored first. Success is a 204 with no
  // envelope at all, so the raw body is compared.
  JSON deleted = Call("DELETE", "/api/v1/agent/sessions/" + s);
  EXPECT_EQ(deleted["status"], 204);
  EXPECT_EQ(deleted["rawBody"], "");
  EXPECT_EQ(Call("GET", "/api/v1/agent/sessions/" + s + "/status")["status"], 404);
}

// Each body disagrees with the path about the session or the project, or names neither. The
// message must still land in the session and project of the path.
TEST_P(AgentRoutesTest, MessagesGoToTheRouteSessionAndProject) {
  Serve();
  const std::string other = Create("/api/v1/agent/sessions");
  struct Case {
    std::string name, body;
  } cases[] = {
      {"another session", R"({"sessionId":")" + other + R"(","prompt":"写"})"},
      {"another project", R"({"sessionId":"x","projectId":"p2","prompt":"写"})"},
      {"no ids", R"({"prompt":"写"})"},
  };
  // Opened before anything is sent: no case needs a running session, so every run may finish
  // straight away.
  gate_.Open();
  std::string s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session each time: the next turn of one waits for the last one's wind-up.
    s = Create("/api/v1/projects/p1/agent/sessions", R"({"newSession":true})");
    JSON sent = Call("POST", "/api/v1/projects/p1/agent/sessions/" + s + "/messages", c.body);
    ASSERT_EQ(sent["status"], 200) << sent.value("message", std::string());
    const std::string run = sent["data"]["runId"];
    // The run is found under the path's session and, on the next line, not under the other one.
    // The first case would fail both checks if the body's sessionId were followed.
    PLUVO_ASSERT_OK(app_->WaitRun(ctx_, s, run).second);
    EXPECT_FALSE(app_->Run(ctx_, other, run).ok());
  }
  JSON unknown = Call("POST", "/api/v1/projects/p1/agent/sessions/" + s + "/messages",
                      R"({"prompt":"写","bogus":true})");
  EXPECT_EQ(unknown["status"], 400);
  EXPECT_THAT(unknown["message"].get<std::string>(), StartsWith("invalid json body: "));
  // The session belongs to p1, which by itself would be refused as a project mismatch. The 403
  // shows that the read-only check of the project comes first.
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/projects/legacy/agent/sessions/" + s + "/messages",
                         R"({"prompt":"写"})")),
            std::pair(403, std::string("旧项目为只读，仅支持查看、预览和导出")));
}

// What the application refuses of a message is answered with a status and words that say why.
TEST_P(AgentRoutesTest, RefusedMessagesAnswerWhatChanged) {
  Serve();
  const std::string global = Create("/api/v1/agent/sessions");
  // Sending through the wrong project answers 409 with a request to refresh, whereas reading the
  // status of a session through the wrong project answers 404.
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/projects/p1/agent/sessions/" + global + "/messages",
                         R"({"prompt":"hi"})")),
            std::pair(409, std::string("Agent 会话与当前项目不匹配，请刷新后重试")));
  // An id that was never created is a conflict as well when a message is sent to it, not a 404,
  // but the words differ from those of a mismatch.
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/projects/p1/agent/sessions/session-gone/messages",
                         R"({"prompt":"hi"})")),
            std::pair(409, std::string("Agent 会话不存在，请刷新后重试")));

  // The same request id again with another message.
  const std::string s = Create("/api/v1/projects/p1/agent/sessions");
  const std::string path = "/api/v1/projects/p1/agent/sessions/" + s + "/messages";
  JSON first = Call("POST", path, R"({"clientRequestId":"c1","prompt":"写"})");
  ASSERT_EQ(first["status"], 200) << first.dump();
  // A repeat with the same request id and the same prompt is treated as a resend. It answers 200
  // with the first run's id and starts no second run, even though the first is still held open.
  JSON again = Call("POST", path, R"({"clientRequestId":"c1","prompt":"写"})");
  EXPECT_EQ(again["status"], 200) << again.dump();
  EXPECT_EQ(again["data"]["runId"], first["data"]["runId"]);
  // Same request id, other prompt: this cannot be a resend, so it is refused instead of quietly
  // returning the first run. The detail after the colon is left out of the comparison.
  JSON changed = Call("POST", path, R"({"clientRequestId":"c1","prompt":"改"})");
  EXPECT_EQ(changed["status"], 409);
  EXPECT_THAT(changed.value("message", std::string()),
              StartsWith("会话或消息状态已变化，请刷新后重试："));
  FinishRun(s, first["data"]["runId"].get<std::string>(), "p1");
}

// The adjustment passed to Serve makes the application resolve models over a single connection,
// "loop", which offers m1.
TEST_P(AgentRoutesTest, MessageModelChoicesAnswerTheirStatus) {
  Serve(true, service::agentapp::testing::ResolveModelsOverOneConnection);
  // A model is written as connection/model. "gone/m1" fails on the connection and "loop/m2" on the
  // model within a known connection, so each row reaches a different refusal.
  struct Case {
    std::string name;
    std::string model;
    int status;
    std::string shown;
  } cases[] = {
      {"none chosen", "", 400,
       "未选择模型，请在设置或对话框的模型选择中选择一个模型 / No model is chosen; choose one in "
       "the model picker or in Settings"},
      {"chosen, unavailable", "gone/m1", 400,
       "所选模型连接不可用，请重新选择 / Selected model connection "
       "is unavailable; select a model again"},
      {"chosen, no longer listed", "loop/m2", 400,
       "所选模型已不在插件目录中 / The selected model is no longer "
       "in the plugin catalog"},
      {"chosen and available", "loop/m1", 200, "成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per row, so that no row depends on what an earlier one left behind.
    const std::string s = Create("/api/v1/projects/p1/agent/sessions", R"({"newSession":true})");
    JSON sent = Call("POST", "/api/v1/projects/p1/agent/sessions/" + s + "/messages",
                     JSON{{"prompt", "写"}, {"model", {{"value", c.model}}}}.dump());
    // A successful answer carries a message too, so the last row fits the same comparison as the
    // refusals.
    EXPECT_EQ(Outcome(sent), std::pair(c.status, c.shown));
    // Only an accepted message has a run to finish; the refused rows start none.
    if (c.status == 200) FinishRun(s, sent["data"]["runId"].get<std::string>(), "p1");
  }
}

// Session and interaction ids come from the path, while the run id has to be in the body. The
// first decision leaves it out and gets a 400 that lists the required ids.
TEST_P(AgentRoutesTest, DecisionsTakeTheirIdsFromTheRoute) {
  Serve();
  const std::string s = Create("/api/v1/agent/sessions");
  const std::string run = StartRun(s);
  const std::string interaction = "/api/v1/agent/sessions/" + s + "/interactions/ask-1/decision";
  EXPECT_EQ(Outcome(Call("POST", interaction, R"({"actionId":"ok"})")),
            std::pair(400, std::string("resolving Agent interaction: session, run, and "
                                       "interaction ids are required")));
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

// Without an application a create answers the general 500, while messages and permission decisions
// answer 503 with the fixed notice. The ids s1 and r1 were never created, yet neither answer is a
// 404.
TEST_P(AgentRoutesTest, WithoutTheApplicationAgentCallsAreUnavailable) {
  Serve(false);
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions")),
            std::pair(500, std::string("internal error")));
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions/s1/messages", R"({"prompt":"写"})")),
            std::pair(503, std::string(http::response::kUnavailableMessage)));
  EXPECT_EQ(Outcome(Call("POST", "/api/v1/agent/sessions/s1/permission-requests/r1/decision",
                         R"({"optionId":"allow_once"})")),
            std::pair(503, std::string(http::response::kUnavailableMessage)));
}

// Journals 31 events, connects with two different resume points and publishes more once the replay
// is over. The resulting text then shows where the replay began, where it ended and what was let
// through live.
TEST_P(AgentRoutesTest, EventStreamReplaysAfterTheLaterSequenceThenForwardsItsSessionLive) {
  Serve();
  const std::string session = Create("/api/v1/agent/sessions");
  const std::string other = Create("/api/v1/agent/sessions");
  // These take the sequences 1 to 30 of the session. The query asks for events after 10 and the
  // Last-Event-ID header for those after 25; the higher one wins, so 26 is the first to be
  // replayed.
  for (int i = 1; i <= 30; ++i) PublishEvent("", session, "agent.ui", "step " + std::to_string(i));
  PublishEvent("", session, "agent.activity", "Pi：内部思考 secret", "commentary");  // 31

  const std::string path = "/api/v1/agent/sessions/" + session + "/events?after=10";
  std::atomic<bool> live_sent = false;
  std::thread publisher;
  // Reading stops at the first ping that follows sequence 32. Stopping at 32 itself would leave no
  // room to notice events that wrongly come after it.
  StreamRead read = ReadStream(
      path, {{"Last-Event-ID", "25"}},
      [](const std::string& body) {
        size_t live = body.find("id: 32\n");
        return live != std::string::npos &&
               body.find("event: stream.ping", live) != std::string::npos;
      },
      [&](const std::string& body) {
        // The callback sees the whole text each time, so the marker is found again on every later
        // arrival. The exchange lets only the first of them start the publisher; waiting for the
        // marker makes these events live and not part of the replay.
        if (Has(body, "event: agent.session.replay.completed") && !live_sent.exchange(true)) {
          // Published from another thread so that the reader goes on taking data off the
          // connection meanwhile.
          publisher = std::thread([&] {
            // The three events that must not appear go out before the one that must. Once sequence
            // 32 has arrived, their absence means that they were filtered and not merely late.
            // None of them uses up a number of this session, which is why the last is 32.
            PublishEvent("", other, "agent.ui", "other session");
            PublishEvent("p2", "", "project.brief.updated", "project brief");
            PublishEvent("p2", session, "agent.ui", "other project");
            PublishEvent("", session, "agent.ui", "live step");  // 32
          });
        }
      });
  // Joined before its captures go out of scope. If the replay marker never came, no thread was
  // started and there is nothing to join.
  if (publisher.joinable()) publisher.join();
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.content_type, "text/event-stream");
  const std::string& body = read.body;
  // The stream's own two events carry no id; the replay starts right after 25.
  EXPECT_THAT(body, StartsWith("event: agent.session.connected\ndata: {"));
  // Seven characters are exactly "id: 26" and its newline, so an id such as 260 could not pass.
  size_t first_id = body.find("id: ");
  ASSERT_NE(first_id, std::string::npos) << body;
  EXPECT_EQ(body.substr(first_id, 7), "id: 26\n") << body;
  EXPECT_FALSE(Has(body, "id: 25\n")) << body;
  size_t completed = body.find("event: agent.session.replay.completed\ndata: ");
  ASSERT_NE(completed, std::string::npos) << body;
  EXPECT_NE(body.rfind("\n\n", completed), std::string::npos);
  // An id line for this event would fall within these ten characters, as "id: 31" with its newline
  // takes seven.
  EXPECT_FALSE(Has(body.substr(completed - 10, 10), "id:")) << body;
  EXPECT_LT(body.find("id: 31\n"), completed);
  EXPECT_GT(body.find("id: 32\n"), completed);
  EXPECT_TRUE(Has(body, "已连接到本地 Agent 事件流。"));
  EXPECT_TRUE(Has(body, "本地 Agent 历史事件已同步。"));
  // Commentary of the engine is shown as the fixed notice only.
  EXPECT_FALSE(Has(body, "secret")) << body;
  EXPECT_TRUE(Has(body, "event: agent.activity\n")) << body;
  // Live: only this session of this scope; an account-wide stream takes no brief.
  EXPECT_FALSE(Has(body, "project brief")) << body;
  EXPECT_FALSE(Has(body, "other project")) << body;
  EXPECT_FALSE(Has(body, "other session")) << body;
  // The line starting with a colon is a comment in the event stream format, which clients skip;
  // the named event after it is what they can react to.
  EXPECT_TRUE(Has(body, ": ping\nevent: stream.ping\ndata: {}\n\n")) << body;
  // Every replayed and live sequence once.
  for (int seq = 26; seq <= 32; ++seq) {
    const std::string id = "id: " + std::to_string(seq) + "\n";
    size_t at = body.find(id);
    EXPECT_NE(at, std::string::npos) << id;
    EXPECT_EQ(body.find(id, at + 1), std::string::npos) << id;
  }
}

// A signed-in account's stream is re-checked on its own schedule: events arriving faster than
// the check interval do not keep a signed-out browser's stream open.
TEST_P(AgentRoutesTest, EventStreamOfASignedOutAccountEndsWithinTheCheckIntervalEvenWhileBusy) {
  // These flags are shared between the server's threads, the publisher and the reader, hence
  // atomic.
  std::atomic<bool> signed_in = true;
  std::atomic<int> checks = 0;
  // With an event about every 20 ms, some ten events fall into one check interval. A check that
  // waited for a quiet moment would never get its turn.
  verification_ = std::chrono::milliseconds(200);
  // Gives every request a signed-in account and a verifier that counts its calls. It returns an
  // empty Error while signed in and a real one afterwards. Both members must be set before Serve,
  // which copies them.
  bind_request_ = [&](const Context& ctx) {
    return domain::WithAccountVerifier(domain::WithAccount(ctx, "account-ada"),
                                       [&](const Context&) -> Error {
                                         ++checks;
                                         return signed_in ? Error() : Error("signed out");
                                       });
  };
  Serve();
  const std::string session = Create("/api/v1/agent/sessions");
  ASSERT_FALSE(session.empty());

  std::atomic<bool> publishing = true;
  std::atomic<bool> busy_seen = false;
  std::atomic<int64_t> signed_out_at = 0;
  std::thread publisher;
  const auto read_started = std::chrono::steady_clock::now();
  // The reader gives up only after five minutes: a stream kept open by its events would run
  // to that, far past the bounds below.
  StreamRead read = ReadStream(
      "/api/v1/agent/sessions/" + session + "/events", {}, [](const std::string&) { return false; },
      [&](const std::string& body) {
        // Set by the reader, so it proves that events really got through to the client and were
        // not merely published.
        if (Has(body, "busy 20")) busy_seen = true;
        // A joinable publisher means that it has already been started, so this keeps later
        // arrivals from starting a second one. It also waits for the replay to end, so that the
        // busy events are live.
        if (!Has(body, "event: agent.session.replay.completed") || publisher.joinable()) return;
        publisher = std::thread([&] {
          const auto began = std::chrono::steady_clock::now();
          // The loop goes on after the sign-out and stops only when the read has returned. The
          // stream therefore stays busy during the very interval in which it has to end.
          for (int i = 0; publishing; ++i) {
            // Signed out after a second of events that reached the browser, and two checks
            // that let the stream go on, however slowly a loaded machine gets there.
            if (signed_in && busy_seen && checks >= 2 &&
                std::chrono::steady_clock::now() - began > std::chrono::seconds(1)) {
              // The time is taken before the flag changes, so the measured delay can come out
              // slightly too long but never too short. The condition above needs signed_in, so
              // this happens only once.
              signed_out_at = std::chrono::steady_clock::now().time_since_epoch().count();
              signed_in = false;
            }
            PublishEvent("", session, "agent.ui", "busy " + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
      },
      std::chrono::minutes(5));
  // Taken before the publisher is joined, so that its last sleep does not count as time the stream
  // stayed open.
  const auto ended = std::chrono::steady_clock::now();
  publishing = false;
  if (publisher.joinable()) publisher.join();
  ASSERT_EQ(read.status, 200) << read.body;
  // Zero would mean that the stream ended before the sign-out, for some other reason, and the
  // bounds below would then prove nothing.
  ASSERT_NE(signed_out_at.load(), 0) << read.body;
  // Busy while signed in, checked meanwhile, and closed soon after the sign-out, far from
  // the reader's own limit.
  EXPECT_TRUE(Has(read.body, "busy 20")) << read.body;
  // Two checks had to pass before the sign-out, and at least one more had to fail to end the
  // stream.
  EXPECT_GE(checks.load(), 3);
  const auto since_sign_out =
      ended - std::chrono::steady_clock::time_point(
                  std::chrono::steady_clock::duration(signed_out_at.load()));
  // Very generous next to a 200 ms interval, to allow for a slow machine, yet well below the
  // reader's limit of five minutes, so a stream that only the reader ended cannot pass.
  EXPECT_LT(since_sign_out, std::chrono::seconds(30));
  EXPECT_LT(ended - read_started, std::chrono::minutes(1));
}

// First a replay of a long journal from its very beginning, then the requests that must be refused
// before a stream starts.
TEST_P(AgentRoutesTest, EventStreamPagesAFullJournalAndRefusesUnknownSessions) {
  Serve();
  const std::string session = Create("/api/v1/agent/sessions");
  for (int i = 1; i <= 1000; ++i) PublishEvent("", session, "agent.ui");
  // A brief update never reaches a stream of the account-wide agent.
  PublishEvent("p1", "", "project.brief.updated", "brief");
  // A negative "after" and a Last-Event-ID that is not a number are no reason to refuse the
  // stream. Neither gives a resume point, so the replay starts at sequence 1.
  StreamRead read =
      ReadStream("/api/v1/agent/sessions/" + session + "/events?after=-4", {{"Last-Event-ID", "x"}},
                 [](const std::string& body) { return Has(body, "event: stream.ping"); });
  ASSERT_EQ(read.status, 200) << read.body.substr(0, 500);
  // Together with the check of 1000 below this covers both ends of the journal. The newline keeps
  // "id: 1" from matching 10 or 1000.
  EXPECT_TRUE(Has(read.body, "id: 1\n"));
  EXPECT_TRUE(Has(read.body, "id: 1000\n"));
  EXPECT_LT(read.body.find("id: 1000\n"), read.body.find("agent.session.replay.completed"));
  EXPECT_FALSE(Has(read.body, "brief"));

  // A refusal is an ordinary JSON envelope and not an event stream, so Call can read it.
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"/api/v1/agent/sessions/nope/events", 404, "agent session not found"},
      {"/api/v1/projects/p1/agent/sessions/nope/events", 404, "agent session not found"},
      // The account-wide session is not a session of a project.
      {"/api/v1/projects/p1/agent/sessions/" + session + "/events", 404, "agent session not found"},
      {"/api/v1/projects/-/agent/sessions/" + session + "/events", 400, "invalid projectId"},
  };
  for (const Case& c : cases) {
    JSON answer = Call("GET", c.path);
    EXPECT_EQ(Outcome(answer), std::pair(c.status, c.message)) << c.path;
  }
}

TEST_P(AgentRoutesTest, ChatShowsPendingPermissionsAndAppendsToTheRouteScope) {
  Serve();
  // Replaces the script that Serve installed, so it must come after Serve and before the run
  // starts. This one asks for an approval first and then holds the run, which keeps the request
  // pending while the chat is read.
  engine_->SetScript([this](const Context& ctx, ag::RunRequest&,
                            ag::EventSink& sink) -> Result<ag::RunResult> {
    ag::InteractionRequest ask{.id = ag::InteractionID("perm-1"),
                               .kind = ag::InteractionKind("approval"),
                               .title = "运行命令"};
    PLUVO_TRY(sink.Publish(ctx, ag::Event{.kind = ag::kEventInteractionRequested,
                                          .interaction = ag::InteractionEvent{.request = ask}}));
    gate_.Wait(ctx);
    return Result<ag::RunResult>(ag::RunResult{});
  });
  const std::string session = Create("/api/v1/agent/sessions");
  const std::string run = StartRun(session);
  // The message is answered without waiting for the engine's question, so the test polls until the
  // API knows of the request, for about five seconds at most.
  for (int i = 0; i < 500 && api_->PendingAgentPermissions(session).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The fixture's chat service keeps no session index, so the session is named.
  httplib::Result chat = client_->Get("/api/v1/agent/sessions/" + session + "/chat");
  // The raw response is used here because Call drops the headers and Cache-Control has to be
  // checked.
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200) << chat->body;
  EXPECT_THAT(chat->get_header_value("Cache-Control"), ::testing::HasSubstr("no-store"));
  JSON state = JSON::parse(chat->body)["data"];
  EXPECT_EQ(state.value("sessionId", std::string()), session);
  ASSERT_EQ(state["pendingPermissions"].size(), 1u) << state.dump();
  EXPECT_EQ(state["pendingPermissions"][0].value("requestId", std::string()), "perm-1");
  FinishRun(session, run);

  JSON bogus = Call("POST", "/api/v1/agent/chat/messages", R"({"bogus":1})");
  EXPECT_EQ(bogus["status"], 400);
  EXPECT_THAT(bogus["message"].get<std::string>(), StartsWith("invalid json body: "));
  // Names no session, and the run is finished by now. The answer is the chat state after clearing,
  // with no messages left in it.
  JSON cleared = Call("DELETE", "/api/v1/agent/chat");
  ASSERT_EQ(cleared["status"], 200) << cleared.dump();
  EXPECT_TRUE(cleared["data"]["messages"].empty()) << cleared.dump();
}

// Runs every test above once per storage engine in kEngines, with the engine's name in the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, AgentRoutesTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::app::mcpsources
