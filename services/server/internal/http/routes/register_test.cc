#include "services/server/internal/http/routes/register.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "packages/base/format.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::http::routes {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

TEST(OpenAPIGroupsTest, GuardsTheApiAndProjectGroupsOnly) {
  Handlers handlers;
  handlers.require_project_writable = [](std::string_view id) -> pluvo::Error {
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
  auto literal = client.Post("/api/v1/projects/import", "{}", "application/json");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->body, "/api/v1/projects/import");
  auto outside = client.Post("/outside/legacy", "{}", "application/json");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 200);
}

}  // namespace
}  // namespace pluvo::http::routes
