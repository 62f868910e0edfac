// The members assembled in the routers' order: cross-origin check, sidecar token, edition,
// request id, request log, recovery, web capability gate, debug-route gate, web agent
// bridge, web account, then the route or the no-route answer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <string>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/middleware/cors.h"
#include "services/server/internal/http/middleware/debug_gate.h"
#include "services/server/internal/http/middleware/edition.h"
#include "services/server/internal/http/middleware/project_read_only.h"
#include "services/server/internal/http/middleware/recovery.h"
#include "services/server/internal/http/middleware/request_id.h"
#include "services/server/internal/http/middleware/request_logger.h"
#include "services/server/internal/http/middleware/sidecar_token.h"
#include "services/server/internal/http/middleware/web_account.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/middleware/web_capabilities.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::LogCapture;

constexpr char kToken[] = "sidecar-token-for-the-chain-test-000";

// Builds the whole chain once per test and serves it on a local port, so the tests judge the order
// by what a client receives and what gets logged.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest() {
    // Members run in the order they are added, the first being outermost. Moving a line here
    // changes which headers and log records a refused request leaves behind, which is what the
    // tests below check.
    router_.Use(LocalCORS());
    router_.Use(SidecarToken(kToken, ""));
    router_.Use(Edition("Studio"));
    router_.Use(RequestID());
    router_.Use(RequestLogger());
    // Added after the request logger, so an exception has already become a 500 answer by the time
    // the logger records the outcome.
    router_.Use(Recovery(RecoveryLogger(response::Error)));
    router_.Use(WebCapabilities(false));
    router_.Use(DebugRouteGate());
    router_.Use(WebAgentBridge(false, nullptr));
    router_.Use(WebAccount(false, nullptr, nullptr, {}));
    httpserver::RouteGroup api = router_.Group("/api/v1");
    // Bound to the group, so it applies to the /api/v1 routes and not to the fallback. The empty
    // error lets project requests through, as the fail route below relies on.
    api.Use(ProjectReadOnly([](std::string_view) { return pluvo::Error(); }));
    // Which earlier members had run when the handler ran.
    api.Get("/probe", [](Request& req, ResponseWriter& w) {
      // The "client-id " prefix appears if the request itself carries an id. The response headers
      // are listed in a fixed order, each followed by a blank.
      std::string seen = req.Header().Get("X-Request-ID").empty() ? "" : "client-id ";
      for (const char* name : {"X-Quorvel-Edition", "X-Request-ID", "X-Quorvel-App-Target"}) {
        if (w.Header().Has(name)) seen += std::string(name) + " ";
      }
      response::OK(req, w, seen);
    });
    api.Get("/panic",
            [](Request&, ResponseWriter&) -> void { throw std::runtime_error("handler bug"); });
    // Carries two texts, a public message and an inner error, so a test can tell which one reaches
    // the client and which one the log.
    api.Get("/projects/:projectId/fail", [](Request& req, ResponseWriter& w) {
      response::Fail(req, w, 500, "internal error", Errorf("disk full at /secret/path"));
    });
    // Registered and working, so a 404 on this path has to come from the gate and not from a
    // missing route.
    api.Get("/debug/runs", [](Request& req, ResponseWriter& w) { response::OK(req, w); });
    router_.NoRoute([](Request& req, ResponseWriter& w) {
      // rfind with position 0 matches at the start alone, making this a prefix test: API paths get
      // the JSON envelope, all others the page.
      if (req.Path().rfind("/api/", 0) == 0) {
        return response::ErrorWithReason(req, w, 404, "", {}, "api route not found");
      }
      w.Write("web client").Ignore();
    });
    // Started last, when the routes and the fallback are in place.
    server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Adds the sidecar token that the second member demands. Tests about requests refused earlier,
  // or lacking the token, use client_ directly.
  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    headers.emplace("X-Quorvel-Sidecar-Token", kToken);
    return client_->Get(path, headers);
  }

  // Destroyed in reverse order: the client goes first, then the server, and last the router whose
  // handler the server runs.
  httpserver::Router router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ChainTest, EveryEarlierMemberHasRunBeforeTheHandler) {
  auto res = Get("/api/v1/probe");
  ASSERT_TRUE(res);
  // No "client-id " in the data: the generated id is put on the response and not into the
  // request's headers. The trailing blank belongs to the probe's text.
  EXPECT_EQ(
      res->body,
      R"({"code":0,"message":"成功","data":"X-Quorvel-Edition X-Request-ID X-Quorvel-App-Target ","success":true})");
  // The edition was given as "Studio" and goes out in lower case.
  EXPECT_EQ(res->get_header_value("X-Quorvel-Edition"), "studio");
  EXPECT_EQ(res->get_header_value("X-Quorvel-App-Target"), "desktop");
}

TEST_F(ChainTest, AForeignOriginIsRefusedBeforeAnythingElse) {
  LogCapture logs;
  // Refused by the origin check even without a token: it runs first.
  auto res = client_->Get("/api/v1/probe", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "");
  // The missing headers and the missing log record show that the later members did not run at all.
  EXPECT_FALSE(res->has_header("X-Request-ID"));
  EXPECT_FALSE(res->has_header("X-Quorvel-Edition"));
  EXPECT_FALSE(logs.Find("http request"));
  // A preflight passes the origin check and is answered before the token check.
  auto preflight = client_->Options("/api/v1/probe");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
}

TEST_F(ChainTest, AMissingTokenIsRefusedBeforeTheRequestId) {
  LogCapture logs;
  // An allowed origin without a token: the first member passes it on and the second refuses it.
  auto res = client_->Get("/api/v1/probe", {{"Origin", "http://localhost:5173"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // Already set by the origin check when the token check answers, so a page on that origin can
  // read the 401.
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_FALSE(res->has_header("X-Request-ID"));
  EXPECT_FALSE(res->has_header("X-Quorvel-Edition"));
  EXPECT_FALSE(logs.Find("http request"));
}

TEST_F(ChainTest, AnUnknownApiPathIsAnEnvelope404) {
  LogCapture logs;
  auto res = Get("/api/v1/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body,
            R"({"code":404,"message":"api route not found","data":null,"success":false})");
  // Unlike the refusals above, an unknown path runs through the chain, so it has an id and is
  // logged, as a warning.
  EXPECT_TRUE(res->has_header("X-Request-ID"));
  std::optional<log::Record> record = logs.Find("http request");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, log::kWarn);
  EXPECT_EQ(LogCapture::Attr(*record, "error_kind"), "route_not_found");
  // The same fallback serves this path, which lacks the /api/ prefix, as the page.
  auto page = Get("/projects/p1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "web client");
}

TEST_F(ChainTest, APanicIsRecoveredInsideTheRequestLog) {
  LogCapture logs;
  // Sending an id makes it possible to follow one request through the response header and the
  // panic record.
  auto res = Get("/api/v1/panic", {{"X-Request-ID", "rid-panic"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body,
            R"({"code":500,"message":"internal server error","data":null,"success":false})");
  EXPECT_EQ(res->get_header_value("X-Request-ID"), "rid-panic");
  std::optional<log::Record> panic = logs.Find("panic recovered");
  ASSERT_TRUE(panic);
  EXPECT_EQ(LogCapture::Attr(*panic, "path"), "/api/v1/panic");
  EXPECT_EQ(LogCapture::Attr(*panic, "request_id"), "rid-panic");
  // The exception's own text is logged, while the body above holds just the general message.
  EXPECT_EQ(LogCapture::Attr(*panic, "panic"), "handler bug");
  EXPECT_FALSE(LogCapture::Attr(*panic, "stack").empty());
  // The request log runs outside recovery and sees the 500 the recovery answered.
  std::optional<log::Record> request = logs.Find("http request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->level, log::kError);
  EXPECT_EQ(LogCapture::Attr(*request, "status"), "500");
  EXPECT_EQ(LogCapture::Attr(*request, "error"), "internal server error");
  EXPECT_EQ(LogCapture::Attr(*request, "error_kind"), "internal");
}

TEST_F(ChainTest, AReturnedErrorGoesThroughFail) {
  LogCapture logs;
  auto res = Get("/api/v1/projects/p1/fail", {{"X-Request-ID", "rid-fail"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"code":500,"message":"internal error","data":null,"success":false})");
  std::optional<log::Record> failed = logs.Find("request failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::kError);
  // This record names the route's pattern, not the requested /api/v1/projects/p1/fail.
  EXPECT_EQ(LogCapture::Attr(*failed, "path"), "/api/v1/projects/:projectId/fail");
  EXPECT_EQ(LogCapture::Attr(*failed, "request_id"), "rid-fail");
  EXPECT_EQ(LogCapture::Attr(*failed, "status"), "500");
  // The inner error stays in the log; the client saw "internal error".
  EXPECT_EQ(LogCapture::Attr(*failed, "error"), "disk full at /secret/path");
}

TEST_F(ChainTest, HiddenDebugRoutesAnswer404WithNoStore) {
  LogCapture logs;
  auto res = Get("/api/v1/debug/runs");
  ASSERT_TRUE(res);
  // The handler would have answered with success, so this status shows that it was not reached.
  EXPECT_EQ(res->status, 404);
  EXPECT_NE(res->body.find("api route not found"), std::string::npos);
  EXPECT_EQ(res->get_header_value("Cache-Control"),
            "no-store, no-cache, max-age=0, must-revalidate");
  // The gate sits inside the request logger, so even a hidden route leaves a request record.
  EXPECT_TRUE(logs.Find("http request"));
}

}  // namespace
}  // namespace pluvo::http::middleware
