#include "services/server/internal/http/middleware/project_read_only.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// "legacy" is a read-only project, "fresh" and "a-b" writable ones, "away" cannot be looked
// up, anything else is unknown.
pluvo::Error WriteCheck(std::string_view project_id) {
  if (project_id == "fresh" || project_id == "a-b") return pluvo::Error();
  if (project_id == "legacy") return domain::ErrLegacyProjectReadOnly;
  if (project_id == "away") return pluvo::Error("lookup failed");
  return pluvo::Error("record not found", ErrorKind::kNotFound);
}

TEST(ProjectReadOnlyTest, RefusesWritesTheCheckRefusesAndLeavesEveryOtherAnswerToItsRoute) {
  std::atomic<int> handled{0};
  httpserver::Router router;
  httpserver::RouteGroup api = router.Group("/api/v1");
  api.Use(ProjectReadOnly(WriteCheck));
  // The handler answers what its request's X-Answer asks: a failure, a dependency away, a
  // refusal that stands, or its own success.
  auto handler = [&](Request& req, ResponseWriter& w) {
    ++handled;
    const std::string answer = req.Header().Get("X-Answer");
    if (answer == "fail") {
      return response::Fail(req, w, 500, response::kInternalErrorMessage, Error("lost"));
    }
    if (answer == "gone") {
      return response::Fail(req, w, 500, response::kInternalErrorMessage,
                            Errorf("reading state: %w", service::projects::ErrProjectNotFound));
    }
    if (answer == "away") return response::Error(req, w, 503, "away for now");
    if (answer == "stands") return response::StandingRefusal(req, w, 503, "", "closed here");
    w.Write("handled").Ignore();
  };
  api.Get("/projects/:projectId/brief", handler);
  api.Put("/projects/:projectId/brief", handler);
  api.Post("/projects/:projectId/archive", handler);
  api.Delete("/projects/:projectId", handler);
  api.Post("/projects/import", handler);
  api.Patch("/projects/:projectId/generation/notifications/read", handler);
  api.Any("/internal/projects/:projectId/agent/document-mcp", handler);
  api.Post("/settings/runtime/projects/:projectID/install", handler);
  api.Get("/prompt-presets", handler);
  api.Post("/workflows", handler);
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());

  struct Case {
    std::string method, path;
    std::string answer;  // what the handler is asked to answer
    int status;
    bool handled;
    std::string message;  // of a refusal
  };
  constexpr char kReadOnly[] = "旧项目为只读，仅支持查看、预览和导出";
  const std::vector<Case> cases = {
      {"GET", "/api/v1/projects/legacy/brief", "", 200, true, ""},
      {"PUT", "/api/v1/projects/legacy/brief", "", 403, false, kReadOnly},
      {"PUT", "/api/v1/projects/fresh/brief", "", 200, true, ""},
      {"POST", "/api/v1/projects/legacy/archive", "", 403, false, kReadOnly},
      {"DELETE", "/api/v1/projects/legacy", "", 403, false, kReadOnly},
      {"PATCH", "/api/v1/projects/legacy/generation/notifications/read", "", 403, false, kReadOnly},
      // A write to an unregistered project is refused by the check, with its text; a lookup
      // that failed refuses writes too.
      {"DELETE", "/api/v1/projects/ghost", "", 403, false, "record not found"},
      {"PUT", "/api/v1/projects/ghost/brief", "fail", 403, false, "record not found"},
      {"PUT", "/api/v1/projects/away/brief", "", 403, false, "lookup failed"},
      // The guard cleans the id as the handlers do: "a b" is the project "a-b".
      {"PUT", "/api/v1/projects/a%20b/brief", "", 200, true, ""},
      // A read of an unknown project is its route's: what the route answers stands, but a
      // failure on a project that is not there is the project's 404.
      {"GET", "/api/v1/projects/ghost/brief", "", 200, true, ""},
      {"GET", "/api/v1/projects/ghost/brief", "fail", 404, true, "项目不存在"},
      {"GET", "/api/v1/projects/ghost/brief", "away", 404, true, "项目不存在"},
      // A row that went away is the client's 404, and the project's when it is the project.
      {"GET", "/api/v1/projects/ghost/brief", "gone", 404, true, "项目不存在"},
      {"GET", "/api/v1/projects/fresh/brief", "gone", 404, true, "not found"},
      {"GET", "/api/v1/projects/ghost/brief", "stands", 503, true, "closed here"},
      // A failure of a project that exists, or of one the check cannot look up, is the
      // route's own.
      {"GET", "/api/v1/projects/fresh/brief", "fail", 500, true, "internal error"},
      {"GET", "/api/v1/projects/away/brief", "fail", 500, true, "internal error"},
      {"PUT", "/api/v1/projects/fresh/brief", "fail", 500, true, "internal error"},
      {"POST", "/api/v1/projects/import", "", 200, true, ""},
      {"POST", "/api/v1/internal/projects/legacy/agent/document-mcp", "", 200, true, ""},
      {"POST", "/api/v1/internal/projects/ghost/agent/document-mcp", "fail", 500, true,
       "internal error"},
      {"POST", "/api/v1/settings/runtime/projects/legacy/install", "", 200, true, ""},
      // A project named in the query of a route without the parameter: the route answers,
      // and a failure on an unknown project is its 404; the account-wide scope is none.
      {"GET", "/api/v1/prompt-presets?projectId=ghost", "", 200, true, ""},
      {"GET", "/api/v1/prompt-presets?projectId=ghost", "fail", 404, true, "项目不存在"},
      {"POST", "/api/v1/workflows?projectId=%20ghost%20", "fail", 404, true, "项目不存在"},
      {"GET", "/api/v1/prompt-presets?projectId=global", "fail", 500, true, "internal error"},
      {"GET", "/api/v1/prompt-presets?projectId=fresh", "fail", 500, true, "internal error"},
      {"POST", "/api/v1/workflows?projectId=legacy", "", 200, true, ""},
      {"POST", "/api/v1/workflows?projectId=away", "", 200, true, ""},
      {"GET", "/api/v1/prompt-presets?projectId=", "", 200, true, ""},
      {"GET", "/api/v1/prompt-presets", "", 200, true, ""},
      // The route's own parameter wins over the query.
      {"GET", "/api/v1/projects/fresh/brief?projectId=ghost", "fail", 500, true, "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.answer);
    handled = 0;
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers.emplace("X-Answer", c.answer);
    auto res = client.send(request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(handled.load(), c.handled ? 1 : 0);
    if (c.status != 200) {
      EXPECT_EQ(res->body, R"({"code":)" + std::to_string(c.status) + R"(,"message":")" +
                               c.message + R"(","data":null,"success":false})");
    }
    // Only a refusal that passes says when to ask again.
    EXPECT_EQ(res->has_header("Retry-After"), c.status == 503 && c.answer == "away");
  }
}

TEST(ProjectReadOnlyTest, WithoutACheckEverythingPasses) {
  httpserver::Router router;
  router.Use(ProjectReadOnly(nullptr));
  router.Delete("/api/v1/projects/:projectId",
                [](Request&, ResponseWriter& w) { w.Write("handled").Ignore(); });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Delete("/api/v1/projects/legacy");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "handled");
}

}  // namespace
}  // namespace pluvo::http::middleware
