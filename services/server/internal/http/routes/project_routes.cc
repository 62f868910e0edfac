// The project group's routes of the areas the table still holds: the project's generation
// and agent routes.
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::routes::internal {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterProjectRoutes(httpserver::RouteGroup& project, const Handlers& handlers) {
  RegisterProjectGenerationRoutes(project, handlers);
  RegisterAgentRoutes(project, handlers);
  RegisterProjectGenerationNotificationRoutes(project, handlers);
}

}  // namespace pluvo::http::routes::internal
