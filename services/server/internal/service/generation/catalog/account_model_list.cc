/*
 * Builds the account-mode model list by filtering a copy of the catalog and checking the remaining
 * routes on a few threads. The workers draw indexes from one shared atomic counter, so no two take
 * the same route and no lock guards the vector. One time limit covers all checks, and a failed
 * check is written into its route instead of failing the list.
 */
#include "services/server/internal/service/generation/catalog/account_model_list.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "services/server/internal/service/generation/catalog/catalog_messages.h"

namespace pluvo::service::generation::catalog {
namespace {

bool Listed(const contract::ModelRoute& route) {
  return route.provider == kOnlineProvider &&
         (route.kind == contract::kKindImage || route.kind == contract::kKindVideo);
}

// Checks routes[next..] until none is left; each worker writes only the route it took.
void CheckRoutes(generationplugins::Runtime& runtime, const Context& limited,
                 std::vector<contract::ModelRoute>& routes, std::atomic<size_t>& next) {
  for (size_t i = next.fetch_add(1); i < routes.size(); i = next.fetch_add(1)) {
    contract::ModelRoute& route = routes[i];
    // Routes still waiting when the limit passes skip the check but are still visited, so each
    // gets a status.
    Error err = limited.Done() ? limited.Err() : runtime.Check(limited, route.id);
    route.configured = !err;
    if (!err) continue;
    // A check cut short by the limit says the plug-in was slow, not why it failed.
    route.status_reason = limited.Done() ? std::string(kModelLoadTimeoutReason) : err.Message();
  }
}

}  // namespace

Result<domain::generationrecords::GenerationModelsResponse> ListAccountModels(
    const Context& ctx, const PluginView& plugins, const AccountListLimits& limits) {
  if (plugins.installation_error()) return plugins.installation_error();
  generationplugins::Runtime* runtime = plugins.InstalledRuntime();
  if (!runtime) return domain::generationrecords::GenerationModelsResponse{};

  contract::ModelCatalog catalog = *runtime->CatalogSnapshot();
  // Must run before the loop below moves routes out, since it judges families and versions by the
  // catalog's routes.
  plugins.ApplyPresentation(catalog);
  std::vector<contract::ModelRoute> routes;
  for (contract::ModelRoute& route : catalog.routes) {
    if (Listed(route)) routes.push_back(std::move(route));
  }

  auto [limited, cancel] = WithTimeout(ctx, limits.overall);
  std::atomic<size_t> next{0};
  // Two routes with checks_at_once 4 give 2 workers; a setting of 0 or less counts as 1.
  const size_t workers =
      std::min(routes.size(), static_cast<size_t>(std::max(1, limits.checks_at_once)));
  {
    std::vector<std::jthread> threads;  // joined at the end of this block
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([&, ctx = limited] { CheckRoutes(*runtime, ctx, routes, next); });
      } catch (const std::system_error&) {
        break;  // the workers already running, or this thread below, take the rest
      }
    }
    // Also reached with no routes, when it returns at once.
    if (threads.empty()) CheckRoutes(*runtime, limited, routes, next);
  }
  // Only after the join: cancelling earlier could end checks still running.
  cancel();

  domain::generationrecords::GenerationModelsResponse response;
  response.families = std::move(catalog.families);
  response.versions = std::move(catalog.versions);
  response.routes = std::move(routes);
  response.providers = std::move(catalog.providers);
  return response;
}

}  // namespace pluvo::service::generation::catalog
