/*
 * Drives the debug routes over real HTTP: the fixture builds the full router on a local test
 * server and sends requests with an httplib client. Tests fill the functions in debug_, call Start
 * with a store, and then check status, message and JSON data. The derived fixture adds a small
 * session with three runs, so that paging, scope checks, timings and export can be tested without
 * a real run service. Cursor encoding is also tested directly, without a request.
 */
#include "services/server/internal/http/debug/agent_debug.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/debug/routes.h"
#include "services/server/internal/http/router/router.h"
#include "services/server/internal/http/webassets/web_client.h"

namespace pluvo::http::debug {
namespace {

using nlohmann::json;

// Start copies debug_ into the routes, so a test must set its functions before calling Start;
// later changes do not reach the server. The members are destroyed in reverse order: client,
// server, and the directory last, after the server that uses it.
class AgentDebugRoutesTest : public ::testing::Test {
 protected:
  void Start(bool debug_routes, std::shared_ptr<service::agentdebug::Store> store) {
    router::RouterOptions options;
    options.edition_name = "community";
    options.agent_bridge_token = "bridge-0123456789abcdef";
    options.health_identity.origin = "http://127.0.0.1:4318";
    options.debug_routes_enabled = debug_routes;
    Result<system::StaticTree> tree = webassets::WebClientTree();
    PLUVO_ASSERT_OK(tree);
    AgentDebug debug = debug_;
    // The store comes from the argument, so a test can pass null to see the answers without one.
    debug.store = store;
    Result<httpserver::Router> made = router::NewRouter(
        *tree, {[debug](router::Handlers& h) { h.feature_routes.push_back(Routes(debug)); }},
        options);
    PLUVO_ASSERT_OK(made);
    // A second Start in the same test replaces the server, and the client is rebuilt because the
    // port belongs to the new one.
    server_ = std::make_unique<httpserver::testing::TestServer>(made->AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  // The path is the same for every call within a test, and the temporary directory keeps tests
  // apart.
  std::shared_ptr<service::agentdebug::Store> NewStore() {
    return service::agentdebug::Store::New(dir_.Join("agent-debug/v1"));
  }
  httplib::Result Put(const std::string& body) {
    return client_->Put("/api/v1/debug/agent-capture/settings", body, "application/json");
  }
  static void ExpectError(const httplib::Result& res, int status, const std::string& message) {
    // The result is empty when the request itself failed, so it must be checked before it is
    // dereferenced. The assertion leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    EXPECT_EQ(json::parse(res->body)["message"], message);
  }

  testsupport::TempDir dir_;
  AgentDebug debug_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The store is present, so the 404 comes from the routes being switched off. Its message is the
// router's, not one of the handlers'.
TEST_F(AgentDebugRoutesTest, HiddenWithoutDebugRoutes) {
  Start(false, NewStore());
  httplib::Result res = client_->Get("/api/v1/debug/agent-capture/settings");
  ExpectError(res, 404, "api route not found");
}

// A new store starts at revision 1 with capture off. The first save moves it to 2, so a second
// save that still names revision 1 has to get the 409.
TEST_F(AgentDebugRoutesTest, SettingsAreReadAndSwitchedUnderTheirRevision) {
  Start(true, NewStore());
  httplib::Result got = client_->Get("/api/v1/debug/agent-capture/settings");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Cache-Control"),
            "no-store, no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(json::parse(got->body)["data"],
            json::parse(R"({"schemaVersion":1,"enabled":false,"revision":1,"usedBytes":0,)"
                        R"("limitBytes":536870912,"available":true})"));

  httplib::Result saved = Put(R"({"enabled":true,"expectedRevision":1})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(json::parse(saved->body)["data"]["revision"], 2);
  EXPECT_EQ(json::parse(saved->body)["data"]["enabled"], true);

  ExpectError(Put(R"({"enabled":false,"expectedRevision":1})"), 409,
              "Capture settings changed; refresh and retry");
  // In order: a zero revision, cut-off JSON, an unknown field, a second value after the object, a
  // missing enabled, and a body above the 4096-byte limit. Most of them name revision 2, which is
  // current, so a stale revision is not what refuses them.
  for (const std::string& bad :
       {std::string(R"({"enabled":true,"expectedRevision":0})"), std::string("{"),
        std::string(R"({"enabled":true,"expectedRevision":2,"extra":1})"),
        std::string(R"({"enabled":true,"expectedRevision":2} [])"),
        std::string(R"({"expectedRevision":2})"),
        R"({"enabled":true,"expectedRevision":2,"pad":")" + std::string(5000, 'x') + "\"}"}) {
    ExpectError(Put(bad), 400, "Invalid capture settings");
  }
}

TEST_F(AgentDebugRoutesTest, WithoutStoreOrWhenItCannotSave) {
  Start(true, nullptr);
  ExpectError(client_->Get("/api/v1/debug/agent-capture/settings"), 503,
              "Agent diagnostics unavailable");
  // This store can be read but not switched, so the update fails with an error that the table does
  // not list and falls through to its 503.
  auto locked =
      service::agentdebug::Store::New(dir_.Join("v1"), {.detailed_capture_allowed = false});
  Start(true, locked);
  ExpectError(Put(R"({"enabled":true,"expectedRevision":1})"), 503, "Cannot save capture settings");
}

// Makes a finished run that was created the given number of seconds after 2027-01-01T00:00:00Z.
// The start and end times stay unset, which is how the paging test gets a null startedAt.
agent::Run DebugRun(std::string id, int64_t second) {
  agent::Run run;
  run.id = agent::RunID(std::move(id));
  run.status = agent::RunStatus("succeeded");
  run.created_at = Time::FromUnix(1798761600 + second);
  return run;
}

// A session s1 of project p1 holding runs r3, r2 and r1 (newest first).
class AgentDebugRunRoutesTest : public AgentDebugRoutesTest {
 protected:
  // Replaces the services behind the routes with lambdas over runs_. They hold this and read runs_
  // at the time of the request.
  void SetUp() override {
    runs_ = {DebugRun("r3", 3), DebugRun("r2", 2), DebugRun("r1", 1)};
    debug_.authorize_session = [](const Context&, std::string_view project,
                                  std::string_view session) {
      return project == "p1" && session == "s1" ? Error() : Errorf("no session");
    };
    debug_.authorize = [this](const Context&,
                              const service::agentdebug::Scope& scope) -> Result<agent::Run> {
      // A run is found only under session s1 and by its exact id, so an unknown id such as r9 ends
      // in the error.
      for (const auto& run : runs_) {
        if (scope.session_id == "s1" && run.id.String() == scope.run_id) return run;
      }
      return Errorf("no run");
    };
    debug_.runs = [this](const Context&, std::string_view, std::string_view,
                         std::string_view cursor, int limit) {
      std::vector<agent::Run> page;
      bool after = cursor.empty();
      for (const auto& run : runs_) {
        // The page is extended before the cursor is compared, so the cursor's own run is left out:
        // cursor r2 gives only r1. An empty cursor starts at the newest run.
        if (after && static_cast<int>(page.size()) < limit) page.push_back(run);
        if (run.id.String() == cursor) after = true;
      }
      return Result<std::vector<agent::Run>>(page);
    };
  }
  std::vector<agent::Run> runs_;
};

TEST_F(AgentDebugRunRoutesTest, RunsArePagedByCursor) {
  Start(true, NewStore());
  // Three runs at a limit of 2 give r3 and r2, a full page, with a cursor standing for r2. The
  // second request then returns r1 alone, which is below the limit, so hasMore is false and the
  // cursor empty.
  httplib::Result first =
      client_->Get("/api/v1/debug/agent-sessions/runs?projectId=p1&sessionId=s1&limit=2");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  json page = json::parse(first->body)["data"];
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["runId"], "r3");
  EXPECT_TRUE(page["items"][0]["startedAt"].is_null());
  EXPECT_TRUE(page["hasMore"]);
  const std::string cursor = page["nextCursor"];
  // The cursor is put into the next URL without escaping, so it may hold only these characters.
  EXPECT_EQ(
      cursor.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  httplib::Result second = client_->Get(
      "/api/v1/debug/agent-sessions/runs?projectId=p1&sessionId=s1&limit=2&cursor=" + cursor);
  ASSERT_TRUE(second);
  page = json::parse(second->body)["data"];
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["runId"], "r1");
  EXPECT_FALSE(page["hasMore"]);
  EXPECT_EQ(page["nextCursor"], "");

  // Limits just outside 1 to 200, text that is no number, an unreadable cursor, and a well-formed
  // cursor made for another session all get the same answer.
  for (const std::string& query :
       {std::string("limit=201"), std::string("limit=0"), std::string("limit=x"),
        std::string("cursor=%%%"), "cursor=" + EncodeCursor({"p1", "other", ""}, "r3")}) {
    ExpectError(
        client_->Get("/api/v1/debug/agent-sessions/runs?projectId=p1&sessionId=s1&" + query), 400,
        "Invalid cursor");
  }
  ExpectError(client_->Get("/api/v1/debug/agent-sessions/runs?projectId=p1&sessionId=s2"), 404,
              "Session unavailable");
  // A complete scope naming an unknown run is a 404, while a scope without a run id is a 400
  // before any lookup.
  ExpectError(client_->Get("/api/v1/debug/agent-runs/trace?projectId=p1&sessionId=s1&runId=r9"),
              404, "Run does not exist in this session");
  ExpectError(client_->Get("/api/v1/debug/agent-runs/trace?projectId=p1&sessionId=s1"), 400,
              "Invalid diagnostic scope");
}

TEST_F(AgentDebugRunRoutesTest, CursorsRoundTripWithinTheirScope) {
  const service::agentdebug::Scope scope{"p1", "s1", "r1"};
  for (const std::string position : {"0", "12345", "run-with-a-long-id-0123456789"}) {
    EXPECT_EQ(DecodeCursor(scope, EncodeCursor(scope, position)), position);
    // Only the run id differs, which is enough to change the scope key and make the cursor
    // invalid.
    EXPECT_FALSE(DecodeCursor({"p1", "s1", "r2"}, EncodeCursor(scope, position)));
  }
  EXPECT_EQ(DecodeCursor(scope, ""), "");
  // Padding is not accepted, since the equals sign is not in the alphabet. The next case encodes
  // without trouble but decodes to more than 512 bytes.
  EXPECT_FALSE(DecodeCursor(scope, EncodeCursor(scope, "0") + "="));
  EXPECT_FALSE(DecodeCursor(scope, EncodeCursor(scope, std::string(600, 'x'))));
}

// Follows one tool call through three routes: its row in the tools list, its input body, and the
// trace of its run.
TEST_F(AgentDebugRunRoutesTest, TraceAndToolsCarryTheirWaitTimings) {
  debug_.tool_messages = [](const Context&, std::string_view, std::string_view, std::string_view) {
    service::chat::AgentChatMessageRecord m;
    m.id = "m1";
    m.role = "tool";
    m.title = "mcp__quorvel_pluvo__ask_user_form";
    m.status = "complete";
    // There is no startedAt in the metadata, so the row falls back to this time, and the call
    // covers the seconds 0 to 10.
    m.created_at = "2027-01-01T00:00:00Z";
    // Metadata values are JSON text, so the string keeps its quotes inside the raw literal while
    // the number below has none.
    m.metadata["toolCallId"] = ::pluvo::json::Raw(R"("call-1")");
    m.metadata["durationMs"] = ::pluvo::json::Raw("10000");
    m.metadata["inputJson"] = ::pluvo::json::Raw(R"({"api_key":"sk-live-0123456789abcdef","q":1})");
    return Result<AgentDebug::Records>(AgentDebug::Records{m});
  };
  // The single wait runs from second 1 to second 8, which is 7000 ms and lies wholly within the
  // 10-second call.
  debug_.report = [](const Context&, std::string_view, std::string_view, std::string_view) {
    return Result<std::string>(
        R"({"status":"completed","observedAt":"2027-01-01T00:00:20Z",)"
        R"("waitTimingsMs":{"businessConfirmationWait":7000},)"
        R"("waitIntervals":[{"start":"2027-01-01T00:00:01Z","end":"2027-01-01T00:00:08Z","kind":"business"}]})");
  };
  Start(true, NewStore());
  httplib::Result tools =
      client_->Get("/api/v1/debug/agent-runs/tools?projectId=p1&sessionId=s1&runId=r1");
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->status, 200) << tools->body;
  json row = json::parse(tools->body)["data"]["items"][0];
  EXPECT_EQ(row["id"], "call-1");
  EXPECT_EQ(row["inputBodyId"], "legacy-input:m1");
  // The recorded 10000 ms becomes the total, the 7000 ms of waiting are shown apart, and
  // durationMs is left with the difference, 3000.
  EXPECT_EQ(row["totalMs"], 10000) << row;
  EXPECT_EQ(row["waitMs"], 7000);
  EXPECT_EQ(row["durationMs"], 3000);

  // Uses the body id from the row above, so it also checks that Body understands the ids Tools
  // gives out.
  httplib::Result body = client_->Get(
      "/api/v1/debug/agent-runs/body?projectId=p1&sessionId=s1&runId=r1&bodyId=legacy-input:m1");
  ASSERT_TRUE(body);
  ASSERT_EQ(body->status, 200) << body->body;
  EXPECT_EQ(json::parse(body->body)["data"]["content"]["api_key"], "[redacted]");
  // The id has the legacy prefix and a colon, but the part is neither input nor output.
  ExpectError(client_->Get("/api/v1/debug/agent-runs/body?projectId=p1&sessionId=s1&runId=r1&"
                           "bodyId=legacy-middle:m1"),
              400, "Invalid body");

  httplib::Result trace =
      client_->Get("/api/v1/debug/agent-runs/trace?projectId=p1&sessionId=s1&runId=r1");
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->status, 200) << trace->body;
  json data = json::parse(trace->body)["data"];
  EXPECT_EQ(data["run"]["runId"], "r1");
  // Nothing was recorded for r1 in the new store, so the trace route answers 200 with its
  // placeholder capture, while the run and the report are still filled in.
  EXPECT_EQ(data["capture"]["manifest"]["reason"], "not_recorded");
  EXPECT_EQ(data["report"]["status"], "completed");
}

TEST_F(AgentDebugRunRoutesTest, ExportAnswersAnArchiveOrSaysWhyNot) {
  auto store = NewStore();
  Start(true, store);
  const std::string base = "/api/v1/debug/agent-sessions/export?projectId=p1&sessionId=s1";
  // 900 minutes is above the limit of 840. This and the zone name are checked before the session
  // is.
  ExpectError(client_->Get(base + "&utcOffsetMinutes=900"), 400, "Invalid export UTC offset");
  ExpectError(client_->Get(base + "&timeZone=Nowhere/City"), 400, "Invalid export time zone");
  ExpectError(client_->Get("/api/v1/debug/agent-sessions/export?projectId=p1"), 404,
              "Session unavailable");
  ExpectError(client_->Get(base + "&runId=r9"), 404, "Run does not exist in this session");

  httplib::Result zip = client_->Get(base + "&utcOffsetMinutes=480");
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->status, 200) << zip->body;
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
  // 480 minutes east becomes UTC+0800. The date and time vary with the clock, so only their digit
  // counts are matched.
  EXPECT_TRUE(std::regex_match(
      zip->get_header_value("Content-Disposition"),
      std::regex(R"(attachment; filename="agent-debug-\d{8}-\d{6}-UTC\+0800\.zip")")))
      << zip->get_header_value("Content-Disposition");
  // Zip archives start with the letters PK, so this tells an archive from a JSON answer.
  EXPECT_EQ(zip->body.substr(0, 2), "PK");

  // Holding the store's export lock stands in for an export in progress. The handler has to answer
  // at once with the 429 and not wait, because the lock is released only when the test ends.
  std::lock_guard held(store->export_mutex());
  ExpectError(client_->Get(base), 429, "Another report is being exported; retry shortly");
}

// The session is valid and its functions are set, so with the gate closed only the missing route
// can explain the 404.
TEST_F(AgentDebugRunRoutesTest, ExportIsHiddenWithoutDebugRoutes) {
  Start(false, NewStore());
  ExpectError(client_->Get("/api/v1/debug/agent-sessions/export?projectId=p1&sessionId=s1"), 404,
              "api route not found");
}

}  // namespace
}  // namespace pluvo::http::debug
