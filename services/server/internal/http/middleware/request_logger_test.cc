/*
 * Checks the request log at two levels: the pure helpers are called directly with tables of
 * inputs, and the middleware runs behind a real HTTP server on 127.0.0.1. The fixture builds one
 * router whose routes each end in a different way: a plain answer, an error envelope, collected
 * handler errors or a bare status. A test opens a log capture, sends a request and then looks at
 * the "http request" records, so the capture has to exist before the request is sent.
 */
#include "services/server/internal/http/middleware/request_logger.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/middleware/request_id.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::LogCapture;

TEST(ClassifyHTTPErrorTest, NamesTheKind) {
  struct Case {
    int status;
    std::string message, want;
  };
  // The two 404 rows differ only in their message, so the text alone separates a missing route
  // from a missing item. The capitals in the first row show that the match ignores case, as the
  // router's own answer is in lower case.
  const std::vector<Case> cases = {
      {404, "API Route Not Found", "route_not_found"},
      {404, "素材不存在", "client"},
      {401, "x", "auth"},
      {403, "x", "auth"},
      {400, "x", "validation"},
      {422, "x", "validation"},
      {500, "x", "internal"},
      {503, "x", "internal"},
      {200, "x", ""},
      {409, "x", "client"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyHTTPError(c.status, c.message), c.want) << c.status;
}

TEST(IsExpectedMCPHangingGETTest, OnlyGet405OnTheStreamEndpoints) {
  EXPECT_TRUE(IsExpectedMCPHangingGET("GET", "/api/v1/internal/agent/generation-mcp", 405));
  EXPECT_TRUE(IsExpectedMCPHangingGET("GET", "/api/v1/internal/agent/document-mcp", 405));
  // The project-scoped form of the document endpoint counts too, not just the fixed path.
  EXPECT_TRUE(
      IsExpectedMCPHangingGET("GET", "/api/v1/internal/projects/p1/agent/document-mcp", 405));
  // Each row from here changes one thing about an accepted call: the method, the status or the
  // endpoint.
  EXPECT_FALSE(IsExpectedMCPHangingGET("POST", "/api/v1/internal/agent/generation-mcp", 405));
  EXPECT_FALSE(IsExpectedMCPHangingGET("GET", "/api/v1/internal/agent/generation-mcp", 404));
  EXPECT_FALSE(IsExpectedMCPHangingGET("GET", "/api/v1/internal/agent/project-mcp", 405));
}

TEST(FirstNonEmptyTest, TrimsAndSkipsBlanks) {
  // Two blank texts are passed over, " b " comes back trimmed, and "c" is never reached.
  EXPECT_EQ(FirstNonEmpty({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({" "}), "");
}

class RequestLoggerTest : public ::testing::Test {
 protected:
  RequestLoggerTest() {
    // RequestID wraps RequestLogger, so the id is already on the request when the record is
    // written on the way out.
    router_.Use(RequestID());
    router_.Use(RequestLogger());
    router_.Get("/index.html", [](Request&, ResponseWriter& w) { w.Write("<html>").Ignore(); });
    router_.Get("/api/v1/ok", [](Request&, ResponseWriter& w) { w.Write("{}").Ignore(); });
    router_.Get("/api/v1/bad", [](Request& req, ResponseWriter& w) {
      response::Error(req, w, 400, "invalid projectId");
    });
    router_.Get("/api/v1/broken", [](Request& req, ResponseWriter& w) {
      // Two errors and a bare 502: there is no envelope message, so the record carries the joined
      // handler errors but neither "error" nor "error_kind".
      req.AddError(Errorf("first"));
      req.AddError(Errorf("second"));
      w.WriteHeader(502);
    });
    router_.Any("/api/v1/internal/agent/generation-mcp",
                [](Request&, ResponseWriter& w) { w.WriteHeader(405); });
    router_.NoRoute([](Request& req, ResponseWriter& w) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. API paths
      // get an envelope with a message, other paths a bare 404.
      if (req.Path().rfind("/api/", 0) == 0)
        return response::Error(req, w, 404, "api route not found");
      w.WriteHeader(404);
    });
    // The routes are all registered before the handler is taken; port() then tells the client
    // where to connect.
    server_ = std::make_unique<httpserver::testing::TestServer>(router_.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // Returns the records of this one request, as the capture lives only for the call. A failed
  // connection is reported but does not stop the test, so callers check the size before indexing.
  std::vector<log::Record> Get(const std::string& path, httplib::Headers headers = {}) {
    LogCapture logs;
    EXPECT_TRUE(client_->Get(path, headers));
    return logs.All("http request");
  }

  // Destruction runs in reverse order: the client goes first, then the server, and the router
  // outlives them both.
  httpserver::Router router_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RequestLoggerTest, LogsApiRequestsAndFailuresWithTheirLevel) {
  struct Case {
    std::string method, path;
    size_t records;
    // Not looked at when records is 0, as the loop moves on before comparing it.
    int level;
    std::string error_kind;  // empty: no error keys
  };
  // The same MCP path answers 405 to both methods, yet GET logs at debug and POST at warn. A page
  // outside /api/ is logged only because it failed.
  const std::vector<Case> cases = {
      {"GET", "/index.html", 0, 0, ""},
      {"GET", "/missing-page", 1, log::kWarn, ""},
      {"GET", "/api/v1/ok", 1, log::kDebug, ""},
      {"GET", "/api/v1/bad", 1, log::kWarn, "validation"},
      {"GET", "/api/v1/nothing", 1, log::kWarn, "route_not_found"},
      {"GET", "/api/v1/broken", 1, log::kError, ""},
      {"GET", "/api/v1/internal/agent/generation-mcp", 1, log::kDebug, ""},
      {"POST", "/api/v1/internal/agent/generation-mcp", 1, log::kWarn, ""},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    ASSERT_TRUE(client_->send(request));
    std::vector<log::Record> records = logs.All("http request");
    ASSERT_EQ(records.size(), c.records) << c.path;
    if (records.empty()) continue;
    EXPECT_EQ(records[0].level, c.level) << c.method << " " << c.path;
    // Presence is compared in both directions, so a row with an empty kind fails if the key
    // appears at all.
    EXPECT_EQ(LogCapture::Has(records[0], "error_kind"), !c.error_kind.empty()) << c.path;
    if (!c.error_kind.empty()) {
      EXPECT_EQ(LogCapture::Attr(records[0], "error_kind"), c.error_kind) << c.path;
    }
  }
}

TEST_F(RequestLoggerTest, WritesTheKeysInOrder) {
  std::vector<log::Record> bad = Get("/api/v1/bad?projectId=x", {{"X-Request-ID", "rid-1"}});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(LogCapture::Keys(bad[0]),
            (std::vector<std::string>{"method", "path", "status", "duration_ms", "client_ip",
                                      "request_id", "error", "error_kind"}));
  // The query string sent with the request is left out of the logged path.
  EXPECT_EQ(LogCapture::Attr(bad[0], "path"), "/api/v1/bad");
  EXPECT_EQ(LogCapture::Attr(bad[0], "status"), "400");
  EXPECT_EQ(LogCapture::Attr(bad[0], "client_ip"), "127.0.0.1");
  EXPECT_EQ(LogCapture::Attr(bad[0], "request_id"), "rid-1");
  EXPECT_EQ(LogCapture::Attr(bad[0], "error"), "invalid projectId");

  std::vector<log::Record> broken = Get("/api/v1/broken");
  ASSERT_EQ(broken.size(), 1u);
  // Handler errors are joined by a newline in the order they were added.
  EXPECT_EQ(LogCapture::Attr(broken[0], std::string(kHandlerErrorsKey)), "first\nsecond");
  EXPECT_FALSE(LogCapture::Has(broken[0], "error"));
}

}  // namespace
}  // namespace pluvo::http::middleware
