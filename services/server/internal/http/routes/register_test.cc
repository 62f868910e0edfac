#include "services/server/internal/http/routes/register.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "packages/base/format.h"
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

// A slot nobody filled leaves its routes out, so the no-route answer (or an edition
// extension's route of the same path) answers instead; health always answers.
TEST(RegisterTest, EmptySlotsLeaveTheirRoutesOut) {
  struct Case {
    std::string method;
    std::string path;
    int empty_status;   // nothing filled
    int filled_status;  // the project groups filled, without stores
  };
  const Case cases[] = {
      {"GET", "/api/v1/health", 200, 200},
      {"GET", "/api/v1/projects", 404, 500},
      {"POST", "/api/v1/projects/import", 404, 503},
      {"GET", "/api/v1/projects/p1/export", 404, 503},
      {"PATCH", "/api/v1/projects/p1", 404, 500},
      {"DELETE", "/api/v1/projects/p1/permanent", 404, 500},
      {"GET", "/api/v1/projects/p1/config", 404, 500},
      {"PUT", "/api/v1/projects/p1/brief", 404, 500},
      {"GET", "/favicon.png", 404, 404},
  };
  Handlers filled;
  filled.projects = projects::NewProjects(nullptr, nullptr, nullptr);
  filled.project_configs = projects::NewProjectConfigs(nullptr);
  filled.project_briefs = projects::NewProjectBriefs(nullptr, nullptr);
  filled.project_transfers = projects::NewProjectTransfers();
  for (const bool fill : {false, true}) {
    httpserver::Router router;
    Register(router, fill ? filled : Handlers{});
    PLUVO_ASSERT_OK(router.Err());
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    for (const Case& c : cases) {
      httplib::Result res = c.method == "GET"     ? client.Get(c.path)
                            : c.method == "POST"  ? client.Post(c.path, "{}", "application/json")
                            : c.method == "PUT"   ? client.Put(c.path, "{}", "application/json")
                            : c.method == "PATCH" ? client.Patch(c.path, "{}", "application/json")
                                                  : client.Delete(c.path);
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, fill ? c.filled_status : c.empty_status)
          << (fill ? "filled " : "empty ") << c.method << " " << c.path;
    }
  }
}

// The system rows answer once their groups are filled, each with its own handler (none of
// them the no-route 404), and stay out while the slots are empty.
TEST(RegisterTest, SystemAndDebugRowsAnswerFromTheirGroups) {
  struct Case {
    std::string method;
    std::string path;
    int filled_status;
  };
  const Case cases[] = {
      {"GET", "/api/v1/announcements", 502},
      {"GET", "/api/v1/announcements/latest", 502},
      {"GET", "/api/v1/system/active-tasks", 500},
      {"GET", "/api/v1/capabilities", 200},
      {"GET", "/api/v1/debug/system-prompts", 503},
      {"GET", "/api/v1/debug/agent-runs/report", 503},
      {"POST", "/api/v1/internal/events/publish", 401},
  };
  Handlers filled;
  filled.announcements = system::Announcements(service::announcement::NewService(""));
  filled.active_tasks = system::ActiveTasks(nullptr);
  filled.capabilities = system::Capabilities(nullptr);
  filled.system_prompts = system::SystemPrompts(nullptr);
  filled.internal_events = system::InternalEvents("token", nullptr);
  for (const bool fill : {false, true}) {
    httpserver::Router router;
    Register(router, fill ? filled : Handlers{});
    PLUVO_ASSERT_OK(router.Err());
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    for (const Case& c : cases) {
      httplib::Result res =
          c.method == "GET" ? client.Get(c.path) : client.Post(c.path, "{}", "application/json");
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, fill ? c.filled_status : 404)
          << (fill ? "filled " : "empty ") << c.method << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace pluvo::http::routes
