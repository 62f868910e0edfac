/*
 * Builds the handlers of the generation area, which all go through one wrapper made over the
 * generation service. The task handlers also take the stream intervals and, in web mode, the
 * account requirement.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/generationroutes/core_service.h"

namespace pluvo::app {

http::router::AreaBuilder GenerationRouteArea(
    std::shared_ptr<const service::generation::core::GenerationService> generation, bool web_mode,
    EventStreamIntervals streams) {
  return [generation, web_mode, streams](http::router::Handlers& handlers) {
    // Without a service none of the generation slots is touched, and the dereference below is
    // never reached.
    if (!generation) return;
    namespace hg = http::generationroutes;
    auto service = hg::NewCoreGenerationService(*generation);
    hg::GenerationTasks tasks = hg::NewGenerationTasks(service).WithStreamIntervals(
        streams.heartbeat, streams.account_check);
    // The call returns the changed handlers, so the result must be assigned back before it is
    // stored in the bag.
    if (web_mode) tasks = tasks.WithAccountRequired();
    handlers.generation_tasks = tasks;
    handlers.generation_preferences = hg::NewGenerationPreferences(service);
    handlers.generation_queues = hg::NewGenerationQueues(service);
    handlers.generation_queue_settings = hg::NewGenerationQueueSettings(service);
    handlers.generation_list_assets = hg::NewGenerationListAssets(service);
  };
}

}  // namespace pluvo::app
