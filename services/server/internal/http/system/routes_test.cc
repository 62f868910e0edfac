// The system rows answer from their own handlers once their groups are added (none of them
// the no-route 404), and stay out while they are not.
#include "services/server/internal/http/system/routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/announcement/announcement.h"

namespace pluvo::http::system {
namespace {

TEST(SystemRoutesTest, RowsAnswerFromTheirGroupsOnceAdded) {
  struct Case {
    std::string method;
    std::string path;
    int added_status;
  };
  const Case cases[] = {
      {"GET", "/api/v1/health", 200},
      {"GET", "/api/v1/announcements", 502},
      {"GET", "/api/v1/announcements/latest", 502},
      {"GET", "/api/v1/system/active-tasks", 500},
      {"GET", "/api/v1/capabilities", 200},
      {"GET", "/api/v1/debug/system-prompts", 503},
      {"GET", "/api/v1/debug/agent-runs/report", 503},
      {"POST", "/api/v1/internal/events/publish", 401},
  };
  routes::Handlers added;
  added.feature_routes = {
      Routes(Health(nullptr, {})),    Routes(Announcements(service::announcement::NewService(""))),
      Routes(ActiveTasks(nullptr)),   Routes(Capabilities(nullptr)),
      Routes(SystemPrompts(nullptr)), Routes(InternalEvents("token", nullptr))};
  for (const bool add : {false, true}) {
    httpserver::Router router;
    routes::Register(router, add ? added : routes::Handlers{});
    PLUVO_ASSERT_OK(router.Err());
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    for (const Case& c : cases) {
      httplib::Result res =
          c.method == "GET" ? client.Get(c.path) : client.Post(c.path, "{}", "application/json");
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, add ? c.added_status : 404)
          << (add ? "added " : "empty ") << c.method << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace pluvo::http::system
