/*
 * Sends real HTTP requests through routers carrying the web-target middleware and checks status,
 * envelope message, headers and bound account. WebRouter supplies handlers that echo the account
 * found in the request context, so a body of "handled acct-1" proves both that the gates let the
 * request through and which account they bound. ExpectGates runs a table of requests against such
 * a router; tests that need headers or exact bodies start their own server. Middleware order
 * matters where several are stacked: the database gate and the agent bridge go in ahead of the
 * account check.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/middleware/database_gate.h"
#include "services/server/internal/http/middleware/web_account.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/middleware/web_capabilities.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// One request and the answer expected for it. The message is searched for as raw JSON text, so it
// must be written exactly as the envelope serialises it.
struct GateCase {
  std::string method;
  std::string path;
  httplib::Headers headers;
  int status;
  std::string message;  // "" for an answer that is no envelope (or the handler's)
};

// Registers the given patterns; each handler answers "handled <account>".
httpserver::Router WebRouter(const std::vector<std::pair<std::string, std::string>>& routes) {
  // The account is read from the context when the request is served, so an unbound request answers
  // "handled " with nothing after it.
  httpserver::Router router;
  for (const auto& [method, pattern] : routes) {
    router.Handle(method, pattern, [](Request& req, ResponseWriter& w) {
      w.Write("handled " + domain::AccountID(req.Context())).Ignore();
    });
  }
  // Two different fallbacks let a test tell who answered: an unrouted API path gets a 404
  // envelope, while any other unrouted path gets 200 "web client". A 404 on a page path therefore
  // has to come from a gate.
  router.NoRoute([](Request& req, ResponseWriter& w) {
    if (req.Path().rfind("/api/", 0) == 0)
      return response::Error(req, w, 404, "api route not found");
    w.Write("web client").Ignore();
  });
  return router;
}

// Each call serves the router on a new server that lives only until the call returns, so one
// router can be passed again after a test changes the state behind it. A failed ASSERT_TRUE leaves
// this helper only, and the calling test carries on.
void ExpectGates(httpserver::Router& router, const std::vector<GateCase>& cases) {
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  for (const GateCase& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = c.headers;
    auto res = client.send(request);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << ": " << res->body;
    if (!c.message.empty()) {
      // The closing quote is part of the search, so a short message can't match a longer one that
      // begins with the same words.
      EXPECT_NE(res->body.find("\"message\":\"" + c.message + "\""), std::string::npos)
          << c.method << " " << c.path << ": " << res->body;
    }
  }
}

// Refused routes are registered here too, so their 404 comes from the gate and not from a missing
// handler. GET and POST on the same agent path differ in outcome, which shows that the method
// counts as well as the pattern.
TEST(WebCapabilitiesTest, TheWebTargetServesOnlyTheAllowList) {
  httpserver::Router router = WebRouter({
      {"GET", "/api/v1/agent/sessions/running"},
      {"POST", "/api/v1/agent/sessions/running"},
      {"GET", "/api/v1/agent/sessions"},
      {"GET", "/api/v1/generation/sessions/:sessionId"},
      {"DELETE", "/api/v1/generation/sessions/:sessionId"},
      {"PATCH", "/api/v1/generation/notifications/read"},
      {"GET", "/api/v1/generation/notifications/read"},
      {"GET", "/api/v1/settings/generation/providers"},
      {"GET", "/api/v1/projects/:projectId/brief"},
      {"PUT", "/api/v1/projects/:projectId/brief"},
      {"GET", "/mcp"},
      {"GET", "/plugin-ui/:session/*asset"},
      {"GET", "/api/v1/account/profile"},
  });
  router.Use(WebCapabilities(true));
  // The unregistered "/plugin-ui" and "/embedded-browser" would reach the fallback and answer 200
  // "web client" if the gate let them by. "/api/v1/account/unknown" does get that far, hence its
  // "api route not found" in place of the gate's own message.
  ExpectGates(
      router,
      {
          {"GET", "/api/v1/agent/sessions/running", {}, 200, ""},
          {"POST", "/api/v1/agent/sessions/running", {}, 404, "该功能将在完成账号隔离后开放"},
          {"GET", "/api/v1/agent/sessions", {}, 404, "Web 版不提供全局 Agent"},
          {"GET", "/api/v1/generation/sessions/s1", {}, 404, "该功能将在完成账号隔离后开放"},
          {"DELETE", "/api/v1/generation/sessions/s1", {}, 200, ""},
          {"PATCH", "/api/v1/generation/notifications/read", {}, 200, ""},
          {"GET", "/api/v1/generation/notifications/read", {}, 404, "该功能将在完成账号隔离后开放"},
          {"GET", "/api/v1/settings/generation/providers", {}, 404, "该功能将在完成账号隔离后开放"},
          {"PUT", "/api/v1/projects/p1/brief", {}, 200, ""},
          {"GET", "/mcp", {}, 404, "该功能将在完成账号隔离后开放"},
          {"GET", "/plugin-ui/s1/index.html", {}, 404, "该功能将在完成账号隔离后开放"},
          {"GET", "/plugin-ui", {}, 404, "feature unavailable in web"},
          {"GET", "/embedded-browser", {}, 404, "feature unavailable in web"},
          {"GET", "/", {}, 200, ""},
          {"GET", "/projects/p1", {}, 200, ""},
          // No route under /api/ is refused before the no-route answer...
          {"GET", "/api/v1/unknown", {}, 404, "该功能将在完成账号隔离后开放"},
          // ...except in the account family.
          {"GET", "/api/v1/account/unknown", {}, 404, "api route not found"},
          {"GET", "/api/v1/account/profile", {}, 200, ""},
      });
}

// Uses a provider settings route that the web target refuses in the test above; here it must reach
// its handler and still carry the target header.
TEST(WebCapabilitiesTest, TheDesktopTargetOnlyMarksItsAnswers) {
  httpserver::Router router = WebRouter({{"GET", "/api/v1/settings/generation/providers"}});
  router.Use(WebCapabilities(false));
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/api/v1/settings/generation/providers");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("X-Quorvel-App-Target"), "desktop");
}

// A run authoriser that knows one run: session s1, run r1, token t1, account acct-run.
Result<Context> Authorize(const Context& ctx, std::string_view token, std::string_view session,
                          std::string_view run) {
  // Token, session and run must all match, and a mismatch in any of them gives the same error. On
  // success the account travels in the returned context, which is where the handlers look for it.
  if (token != "t1" || session != "s1" || run != "r1") return Errorf("agent resource not found");
  return domain::WithAccount(ctx, "acct-run");
}

TEST(WebAgentBridgeTest, BindsRunTokensToTheRunsAccount) {
  httpserver::Router router = WebRouter({
      {"POST", "/api/v1/internal/agent/document-mcp"},
      {"POST", "/api/v1/pi/quorvel/*path"},
  });
  router.Use(WebAgentBridge(true, Authorize));
  // Runs after the bridge and copies the model path it left on the request into a response header,
  // since the client has no other view of request values.
  router.Use([](Request& req, ResponseWriter& w, const httpserver::Next& next) {
    if (const std::string* path = req.ValueAs<std::string>(kWebModelPathKey)) {
      w.Header().Set("X-Model-Path", *path);
    }
    next();
  });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  httplib::Headers bearer = {{"Authorization", "Bearer t1"}};

  auto mcp = client.Post("/api/v1/internal/agent/document-mcp?sessionId=s1&runId=r1", bearer, "",
                         "application/json");
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->body, "handled acct-run");
  // Run r0 is unknown to Authorize although token and session are right, so the request must end
  // in 401 with an envelope.
  auto ended = client.Post("/api/v1/internal/agent/document-mcp?sessionId=s1&runId=r0", bearer, "",
                           "application/json");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 401);
  EXPECT_NE(ended->body.find("Agent run authorization required"), std::string::npos);
  // The wildcard part "/runs/s1/r1/v1/chat/completions" splits into session s1, run r1 and the
  // remaining model path "/v1/chat/completions", which keeps its leading slash.
  auto model = client.Post("/api/v1/pi/quorvel/runs/s1/r1/v1/chat/completions", bearer, "",
                           "application/json");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->body, "handled acct-run");
  EXPECT_EQ(model->get_header_value("X-Model-Path"), "/v1/chat/completions");
  // The first path stops after the run and leaves no model path; the second has "jobs" where
  // "runs" is expected. On the model route a refusal has an empty body, unlike the envelope of the
  // document route.
  for (std::string bad : {"/api/v1/pi/quorvel/runs/s1/r1", "/api/v1/pi/quorvel/jobs/s1/r1/x"}) {
    auto res = client.Post(bad, bearer, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << bad;
    EXPECT_EQ(res->body, "") << bad;
  }

  // With no authoriser configured the web target answers 503 rather than 401, even though this
  // request carries neither a token nor run ids.
  httpserver::Router unarmed = WebRouter({{"POST", "/api/v1/internal/agent/document-mcp"}});
  unarmed.Use(WebAgentBridge(true, nullptr));
  httpserver::testing::TestServer unarmed_server(unarmed.AsHandler());
  httplib::Client unarmed_client("127.0.0.1", unarmed_server.port());
  auto unavailable = unarmed_client.Post("/api/v1/internal/agent/document-mcp", "", "text/plain");
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->status, 503);
}

TEST(WebAccountTest, BindsRequestsToTheSignedInAccount) {
  // The padding is deliberate: project_check and the later assertions compare against "acct-1", so
  // they pass only if the middleware trims the looked-up account.
  auto lookup = [](const Context&) -> Result<std::string> { return std::string(" acct-1 "); };
  // Each project name selects one outcome: "mine" passes, "broken" is a plain failure answered
  // 500, "unreachable" wraps the outage error and answers 503, and any other name wraps a
  // not-found error and answers 404. The wrapping checks that errors are recognised through added
  // context.
  auto project_check = [](std::string_view account, std::string_view project) -> pluvo::Error {
    if (project == "mine" && account == "acct-1") return pluvo::Error();
    if (project == "broken") return Errorf("database down");
    if (project == "unreachable") return Errorf("%w: link lost", domain::ErrDatabaseUnavailable);
    return Errorf("loading: %w", Error("record not found", ErrorKind::kNotFound));
  };
  // Reads the account from the context and not from its argument, so it passes only if the account
  // is bound before the session checks run.
  auto session_check = [](const Context& ctx, std::string_view, std::string_view session) {
    return session == "s-mine" && domain::AccountID(ctx) == "acct-1" ? pluvo::Error()
                                                                     : Errorf("not yours");
  };
  httpserver::Router router = WebRouter({
      {"GET", "/api/v1/projects"},
      {"GET", "/api/v1/health"},
      {"GET", "/api/v1/projects/:projectId/brief"},
      {"GET", "/api/v1/projects/:projectId/agent/sessions/:sessionId/status"},
      {"GET", "/api/v1/generation/sessions/:sessionId"},
  });
  router.Use(WebAccount(true, lookup, project_check, {session_check}));
  // A client that states its account in the header gets 409 when it differs from the signed-in
  // one, while a foreign accountScope in the query answers 404. "global" would fail project_check
  // as an unknown name, so its 200 shows that the check is skipped for it. In the last case the
  // path's project "mine" decides and the query's "theirs" is ignored.
  ExpectGates(
      router,
      {
          {"GET", "/api/v1/projects", {}, 200, ""},
          {"GET", "/api/v1/projects", {{"X-Quorvel-Account-ID", "acct-1"}}, 200, ""},
          {"GET",
           "/api/v1/projects",
           {{"X-Quorvel-Account-ID", "acct-2"}},
           409,
           "账号已变化，请重新加载工作区"},
          {"GET", "/api/v1/projects?accountScope=acct-2", {}, 404, "素材不存在"},
          {"GET", "/api/v1/projects/mine/brief", {}, 200, ""},
          {"GET", "/api/v1/projects/theirs/brief", {}, 404, "项目不存在"},
          {"GET", "/api/v1/projects/broken/brief", {}, 500, "Project authorization failed"},
          {"GET", "/api/v1/projects/unreachable/brief", {}, 503, "database unavailable"},
          {"GET", "/api/v1/projects/mine/agent/sessions/s-mine/status", {}, 200, ""},
          {"GET", "/api/v1/projects/mine/agent/sessions/s-other/status", {}, 404, "会话不存在"},
          // A session outside the agent routes is not checked here.
          {"GET", "/api/v1/generation/sessions/s-other", {}, 200, ""},
          // A project in the query of a route outside a project is checked as the path's:
          // another account's answers as one that is not there; the account-wide scope is none.
          {"GET", "/api/v1/projects?projectId=mine", {}, 200, ""},
          {"GET", "/api/v1/projects?projectId=theirs", {}, 404, "项目不存在"},
          {"GET", "/api/v1/projects?projectId=%20theirs", {}, 404, "项目不存在"},
          {"GET", "/api/v1/projects?projectId=global", {}, 200, ""},
          {"GET", "/api/v1/projects/mine/brief?projectId=theirs", {}, 200, ""},
      });
  // ExpectGates compares only status and message, so the bound account and the response headers
  // need a request of their own.
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/api/v1/projects");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "handled acct-1");
  EXPECT_EQ(res->get_header_value("X-Quorvel-Account-ID"), "acct-1");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("X-Quorvel-Workspace-Isolation"), "1");
  // Health passes without an account being bound, hence the empty name in the body, but it still
  // carries the isolation header.
  auto health = client.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "handled ");
  EXPECT_EQ(health->get_header_value("X-Quorvel-Workspace-Isolation"), "1");
}

TEST(WebAccountTest, RefusesWithoutAnAccount) {
  struct Setup {
    AccountLookup lookup;
    int status;
    std::string message;
  };
  // A missing lookup and a failing one both answer 503 with different texts, because only the
  // first asks for a restart. A lookup that succeeds with blanks means nobody is signed in and
  // answers 401.
  const std::vector<Setup> setups = {
      {nullptr, 503, "Quorvel 账号服务暂不可用，请检查账号服务地址后重启"},
      {[](const Context&) -> Result<std::string> { return Errorf("session store down"); }, 503,
       "Quorvel 账号服务暂不可用"},
      {[](const Context&) -> Result<std::string> { return std::string("  "); }, 401,
       "请先登录 Quorvel 账号"},
  };
  for (const Setup& setup : setups) {
    httpserver::Router router = WebRouter({{"GET", "/api/v1/projects"}});
    router.Use(WebAccount(true, setup.lookup, nullptr, {}));
    // The profile route isn't registered, so "api route not found" shows that the account family
    // got past the check without an account. The page path passes in the same way.
    ExpectGates(router, {{"GET", "/api/v1/projects", {}, setup.status, setup.message},
                         {"GET", "/api/v1/account/profile", {}, 404, "api route not found"},
                         {"GET", "/index.html", {}, 200, ""}});
  }
  // Someone is signed in here, but a route with a project in its path must still be refused when
  // nothing can check who owns that project.
  httpserver::Router no_project_check = WebRouter({{"GET", "/api/v1/projects/:projectId"}});
  no_project_check.Use(WebAccount(
      true, [](const Context&) -> Result<std::string> { return std::string("a"); }, nullptr, {}));
  ExpectGates(no_project_check,
              {{"GET", "/api/v1/projects/p", {}, 503, "Project authorization unavailable"}});
}

// During an outage every API request but health is answered at once, before the account
// checks that would read the database; afterwards they pass again.
TEST(DatabaseGateTest, AnswersAnOutageAndPassesOnceTheDatabaseIsBack) {
  // Guards outage, which the test thread changes and the gate's callback reads while a server is
  // handling requests.
  std::mutex mu;
  pluvo::Error outage = Errorf("%w: connection refused", domain::ErrDatabaseUnavailable);
  httpserver::Router router = WebRouter({{"GET", "/api/v1/projects"}, {"GET", "/api/v1/health"}});
  // The callback refers to the test's locals, and it is asked again on later requests, so clearing
  // the error is enough to reopen the gate without rebuilding the router.
  router.Use(DatabaseGate([&] {
    std::lock_guard lock(mu);
    return outage;
  }));
  // Without a lookup this check also answers 503 but with its own message, so the message tells
  // which of the two middlewares stopped a request.
  router.Use(WebAccount(true, nullptr, nullptr, {}));
  ExpectGates(router, {{"GET", "/api/v1/projects", {}, 503, "database unavailable"},
                       {"POST", "/api/v1/projects", {}, 503, "database unavailable"},
                       {"GET", "/api/v1/health", {}, 200, ""},
                       {"GET", "/index.html", {}, 200, ""}});
  {
    // The lock has to be released before the next requests are sent: the callback would otherwise
    // wait for it while this thread waits for the answer.
    std::lock_guard lock(mu);
    outage = pluvo::Error();
  }
  // The account check answers again: no lookup is configured here.
  ExpectGates(
      router,
      {{"GET", "/api/v1/projects", {}, 503, "Quorvel 账号服务暂不可用，请检查账号服务地址后重启"}});
}

// With no lookup configured the account check would answer 503, so a 200 shows that it accepts the
// account bound by the bridge. The bridge must be added first for that account to be there.
TEST(WebAccountTest, AnAuthorisedAgentRunSkipsTheAccountCheck) {
  httpserver::Router router = WebRouter({{"POST", "/api/v1/internal/agent/document-mcp"}});
  router.Use(WebAgentBridge(true, Authorize));
  router.Use(WebAccount(true, nullptr, nullptr, {}));
  ExpectGates(router, {{"POST",
                        "/api/v1/internal/agent/document-mcp?sessionId=s1&runId=r1",
                        {{"Authorization", "Bearer t1"}},
                        200,
                        ""}});
}

// The missing authoriser, lookup and project check would each lead to a 503 in the web target.
// Here the handler is reached with no account bound and no isolation header set.
TEST(WebAccountTest, TheDesktopTargetPassesEverything) {
  httpserver::Router router = WebRouter({{"GET", "/api/v1/projects/:projectId"}});
  router.Use(WebAgentBridge(false, nullptr));
  router.Use(WebAccount(false, nullptr, nullptr, {}));
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/api/v1/projects/p");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "handled ");
  EXPECT_FALSE(res->has_header("X-Quorvel-Workspace-Isolation"));
}

}  // namespace
}  // namespace pluvo::http::middleware
