/*
 * Wires the generation service into serve as a route area and a background loop over pending
 * tasks. Start builds both from the shared context, while Routes returns a closure that keeps the
 * service alive and registers its route groups when the router calls it. The routes depend on
 * generation_service and the loop on generation, so each is checked separately and one can be
 * present without the other.
 */
#include "services/server/internal/app/features/generation/module.h"

#include <utility>

#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/app/generationwiring/module/pending_worker.h"
#include "services/server/internal/http/generationroutes/core_service.h"
#include "services/server/internal/http/generationroutes/routes.h"

namespace pluvo::app::generationmodule {

http::router::AreaBuilder Routes(
    std::shared_ptr<const service::generation::core::GenerationService> generation, bool web_mode,
    EventStreamIntervals streams) {
  return [generation = std::move(generation), web_mode, streams](http::router::Handlers& handlers) {
    if (!generation) return;
    namespace hg = http::generationroutes;
    auto service = hg::NewCoreGenerationService(*generation);
    hg::GenerationTasks tasks = hg::NewGenerationTasks(service).WithStreamIntervals(
        streams.heartbeat, streams.account_check);
    // WithAccountRequired returns the changed tasks, so the result must be assigned back or the
    // requirement is lost.
    if (web_mode) tasks = tasks.WithAccountRequired();
    std::vector<http::routes::FeatureRoutes>& routes = handlers.feature_routes;
    routes.push_back(hg::Routes(std::move(tasks)));
    routes.push_back(hg::Routes(hg::NewGenerationPreferences(service)));
    routes.push_back(hg::Routes(hg::NewGenerationQueues(service)));
    routes.push_back(hg::Routes(hg::NewGenerationQueueSettings(service)));
    routes.push_back(hg::Routes(hg::NewGenerationListAssets(service)));
  };
}

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  Feature feature{
      .routes = Routes(shared.generation_service, shared.config.web_mode, shared.event_streams)};
  // Pending generations are rows the instances on one database share.
  if (shared.generation && !shared.config.disable_generation_worker) {
    // The worker is moved into the closure and so lives as long as the loop itself.
    feature.loop = [worker = generationwiring::module::NewWorker(
                        shared.generation->PendingTasks(), shared.config.generation_worker_interval,
                        shared.config.generation_worker_limit)](const Context& ctx) {
      worker.Run(ctx);
    };
    // Restricting the loop to the leader keeps several instances from working through the same
    // rows side by side.
    feature.loop_on_leader_only = true;
  }
  return feature;
}

}  // namespace pluvo::app::generationmodule
