#include "services/server/internal/http/middleware/project_read_only.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::http::middleware {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// "legacy" is a read-only project, "fresh" a writable one, "away" cannot be looked up,
// anything else is unknown.
pluvo::Error WriteCheck(std::string_view project_id) {
  if (project_id == "fresh") return pluvo::Error();
  if (project_id == "legacy") return domain::ErrLegacyProjectReadOnly;
  if (project_id == "away") return pluvo::Error("lookup failed");
  return pluvo::Error("record not found", ErrorKind::kNotFound);
}

TEST(ProjectReadOnlyTest, RefusesWritesToProjectsTheCheckRefuses) {
  std::atomic<int> handled{0};
  httpserver::Router router;
  httpserver::RouteGroup api = router.Group("/api/v1");
  api.Use(ProjectReadOnly(WriteCheck));
  auto handler = [&](Request&, ResponseWriter& w) {
    ++handled;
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
    int status;
    std::string message;  // of a refusal
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/projects/legacy/brief", 200, ""},
      {"PUT", "/api/v1/projects/legacy/brief", 403, "旧项目为只读，仅支持查看、预览和导出"},
      {"PUT", "/api/v1/projects/fresh/brief", 200, ""},
      {"POST", "/api/v1/projects/legacy/archive", 403, "旧项目为只读，仅支持查看、预览和导出"},
      {"DELETE", "/api/v1/projects/legacy", 403, "旧项目为只读，仅支持查看、预览和导出"},
      {"PATCH", "/api/v1/projects/legacy/generation/notifications/read", 403,
       "旧项目为只读，仅支持查看、预览和导出"},
      // An unknown project answers 404 whatever the method; a lookup that failed refuses
      // writes and leaves reads to their handler.
      {"DELETE", "/api/v1/projects/ghost", 404, "项目不存在"},
      {"GET", "/api/v1/projects/ghost/brief", 404, "项目不存在"},
      {"PUT", "/api/v1/projects/away/brief", 403, "lookup failed"},
      {"GET", "/api/v1/projects/away/brief", 200, ""},
      {"POST", "/api/v1/projects/import", 200, ""},
      {"POST", "/api/v1/internal/projects/legacy/agent/document-mcp", 200, ""},
      {"POST", "/api/v1/settings/runtime/projects/legacy/install", 200, ""},
      // A project named in the query of a route without the parameter: an unknown one is
      // answered 404, anything else is the route's own, writes to a read-only one included.
      {"GET", "/api/v1/prompt-presets?projectId=ghost", 404, "项目不存在"},
      {"POST", "/api/v1/workflows?projectId=%20ghost%20", 404, "项目不存在"},
      {"GET", "/api/v1/prompt-presets?projectId=fresh", 200, ""},
      {"POST", "/api/v1/workflows?projectId=legacy", 200, ""},
      {"POST", "/api/v1/workflows?projectId=away", 200, ""},
      {"GET", "/api/v1/prompt-presets?projectId=", 200, ""},
      {"GET", "/api/v1/prompt-presets", 200, ""},
      // The route's own parameter wins over the query.
      {"GET", "/api/v1/projects/fresh/brief?projectId=ghost", 200, ""},
  };
  for (const Case& c : cases) {
    handled = 0;
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    auto res = client.send(request);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (c.status != 200) {
      EXPECT_EQ(handled.load(), 0) << c.path;
      EXPECT_EQ(res->body, R"({"code":)" + std::to_string(c.status) + R"(,"message":")" +
                               c.message + R"(","data":null,"success":false})");
    } else {
      EXPECT_EQ(handled.load(), 1) << c.path;
    }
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
