/*
 * Starts real routers on loopback ports and checks which paths the read-only check covers and
 * which routes get bound. The route handlers echo the pattern they matched, so a body shows which
 * route answered as well as that one did. Both tests use a check that refuses the single id
 * "legacy", which makes a 403 the sign that the guard ran before the handler.
 */
#include "services/server/internal/http/routes/register.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::http::routes {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

TEST(OpenAPIGroupsTest, GuardsTheApiAndProjectGroupsOnly) {
  Handlers handlers;
  handlers.require_project_writable = [](std::string_view id) -> pluvo::Error {
    // A default-constructed Error means no error, so any id but "legacy" counts as writable.
    return id == "legacy" ? domain::ErrLegacyProjectReadOnly : pluvo::Error();
  };
  httpserver::Router router;
  APIGroups groups = OpenAPIGroups(router, handlers);
  auto handled = [](Request& req, ResponseWriter& w) { w.Write(req.RoutePattern()).Ignore(); };
  groups.project.Put("/brief", handled);
  groups.api.Post("/projects/import", handled);
  router.Post("/outside/:projectId", handled);
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());

  auto guarded = client.Put("/api/v1/projects/legacy/brief", "{}", "application/json");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 403);
  auto writable = client.Put("/api/v1/projects/fresh/brief", "{}", "application/json");
  ASSERT_TRUE(writable);
  EXPECT_EQ(writable->body, "/api/v1/projects/:projectId/brief");
  // "import" stands where :projectId would, and the echoed pattern shows that the literal route
  // took the request.
  auto literal = client.Post("/api/v1/projects/import", "{}", "application/json");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->body, "/api/v1/projects/import");
  // The same refused id gets 200 here because this route hangs on the router itself, outside the
  // guarded API group.
  auto outside = client.Post("/outside/legacy", "{}", "application/json");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 200);
}

// The bag's routes are bound in the order added, on the groups Register opened; a bag with
// none leaves every path to the no-route answer.
TEST(RegisterTest, BindsTheAddedRoutesOnTheGuardedGroups) {
  Handlers handlers;
  handlers.require_project_writable = [](std::string_view id) -> pluvo::Error {
    return id == "legacy" ? domain::ErrLegacyProjectReadOnly : pluvo::Error();
  };
  auto handled = [](Request& req, ResponseWriter& w) { w.Write(req.RoutePattern()).Ignore(); };
  handlers.feature_routes.push_back(
      [handled](APIGroups& groups) { groups.project.Put("/brief", handled); });
  // Register must step over this null entry and still bind the one after it.
  handlers.feature_routes.push_back(nullptr);
  handlers.feature_routes.push_back([handled](APIGroups& groups) {
    groups.api.Get("/health", handled);
    groups.root.Get("/favicon.png", handled);
  });
  struct Case {
    std::string method;
    std::string path;
    int empty_status;  // nothing added
    int added_status;
  };
  // The legacy row turns from 404 to 403 once its route exists: the guard answers in place of the
  // handler. The last row stays 404 both times, since none of the added routes binds the bare
  // project list.
  const Case cases[] = {
      {"GET", "/api/v1/health", 404, 200},
      {"PUT", "/api/v1/projects/fresh/brief", 404, 200},
      {"PUT", "/api/v1/projects/legacy/brief", 404, 403},
      {"GET", "/favicon.png", 404, 200},
      {"GET", "/api/v1/projects", 404, 404},
  };
  for (const bool add : {false, true}) {
    httpserver::Router router;
    Register(router, add ? handlers : Handlers{});
    PLUVO_ASSERT_OK(router.Err());
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    for (const Case& c : cases) {
      httplib::Result res =
          c.method == "GET" ? client.Get(c.path) : client.Put(c.path, "{}", "application/json");
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, add ? c.added_status : c.empty_status)
          << (add ? "added " : "empty ") << c.method << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace pluvo::http::routes
