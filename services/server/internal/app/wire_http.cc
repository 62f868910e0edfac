// Module http: the real router over every route area assembled so far, the web client
// and the no-route answers.
#include <vector>

#include "services/server/internal/app/application.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/http_options.h"
#include "services/server/internal/http/router/router.h"

namespace pluvo::app {

Error Application::WireHTTP(const Context&, const kernel::ModuleContext&) {
  PLUVO_ASSIGN_OR_RETURN(router_,
                         assembly_->AssembleHTTP(static_fs_, [this] { return ReadinessError(); }));
  return assembly_->InitializationError();
}

Result<httpserver::Router> ApplicationAssembly::AssembleHTTP(
    http::system::StaticTree web_client, http::system::ReadinessFunc readiness) {
  http::router::RouterOptions options = HTTPOptions(config);
  options.edition_extensions = config.runtime_extensions;
  options.extension_services.workspace_dir = workspace_paths.root;

  const http::system::HealthIdentity identity = options.health_identity;
  std::vector<http::router::AreaBuilder> areas = {
      // System.
      [readiness, identity](http::router::Handlers& handlers) {
        handlers.health = http::system::NewHealth(readiness, identity);
      },
  };
  return http::router::NewRouter(std::move(web_client), areas, options);
}

Error ApplicationAssembly::InitializationError() const {
  // The modules that can record a failure without failing themselves (plug-in host,
  // workspace service, runtime extensions, agent) report here once they are assembled.
  return Join(std::vector<Error>{});
}

}  // namespace pluvo::app
