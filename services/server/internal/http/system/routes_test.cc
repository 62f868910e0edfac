// The system rows answer from their own handlers once their groups are added (none of them
// the no-route 404), and stay out while they are not.
#include "services/server/internal/http/system/routes.h"

#include <gtest/gtest.h>

#include "services/server/internal/http/routes/testing/route_rows.h"
#include "services/server/internal/service/announcement/announcement.h"

namespace pluvo::http::system {
namespace {

TEST(SystemRoutesTest, RowsAnswerFromTheirGroupsOnceAdded) {
  routes::Handlers added;
  added.feature_routes = {
      Routes(Health(nullptr, {})),    Routes(Announcements(service::announcement::NewService(""))),
      Routes(ActiveTasks(nullptr)),   Routes(Capabilities(nullptr)),
      Routes(SystemPrompts(nullptr)), Routes(InternalEvents("token", nullptr))};
  routes::testing::ExpectRowsAnswerOnlyOnceAdded(
      added, {
                 {"GET", "/api/v1/health", 200},
                 {"GET", "/api/v1/announcements", 502},
                 {"GET", "/api/v1/announcements/latest", 502},
                 {"GET", "/api/v1/system/active-tasks", 500},
                 {"GET", "/api/v1/capabilities", 200},
                 {"GET", "/api/v1/debug/system-prompts", 503},
                 {"GET", "/api/v1/debug/agent-runs/report", 503},
                 {"POST", "/api/v1/internal/events/publish", 401},
             });
}

}  // namespace
}  // namespace pluvo::http::system
