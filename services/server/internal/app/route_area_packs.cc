/*
 * Fills up to three handler slots for packs, each from its own service. The services are tested
 * one by one, so a missing one leaves just its own slot untouched.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/packs/project_prompt_packs.h"
#include "services/server/internal/http/packs/prompt_library.h"
#include "services/server/internal/http/packs/prompt_packs.h"

namespace pluvo::app {

http::router::AreaBuilder PackRouteArea(
    std::shared_ptr<const service::promptpacks::PromptPackService> packs,
    std::shared_ptr<const service::projectpacksettings::Service> settings,
    std::shared_ptr<const service::promptlibrary::Service> library) {
  return [packs = std::move(packs), settings = std::move(settings),
          library = std::move(library)](http::router::Handlers& handlers) {
    // The captures are const inside this lambda, so the services are shared with the handlers and
    // not moved out of the builder.
    if (packs) handlers.prompt_packs = http::packs::NewPromptPacks(packs);
    if (settings) handlers.project_prompt_packs = http::packs::NewProjectPromptPacks(settings);
    if (library) handlers.prompt_library = http::packs::NewPromptLibrary(library);
  };
}

}  // namespace pluvo::app
