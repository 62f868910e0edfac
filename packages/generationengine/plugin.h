// The record through which a generation provider registers with the registry: its catalog
// and catalog sources, queue declarations, credentials and setup, and the hooks the host
// calls. Function-valued fields are shared between copies; everything else is copied.
//
//   generationengine::Plugin plugin{.id = "echo", .catalog = catalog};
//   plugin.create = [](const Context&, const ModelRoute&) { return MakeEcho(); };
//   PLUVO_ASSIGN_OR_RETURN(Request prepared, plugin.PrepareRequest(request, route));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/catalog_source.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/queue_policy.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/setup.h"
#include "packages/modelplugins/pluginapi/pricing.h"

namespace pluvo::generationengine {

using modelplugins::pluginapi::Estimate;
using modelplugins::pluginapi::EstimateRequest;

// A plug-in's asynchronous capability. StateVersion is the version of the private state
// format it writes into handles (at least 1).
struct AsyncCapability {
  int64_t state_version = 0;
  // Required: a provider for new submissions.
  std::function<Result<std::shared_ptr<AsyncProvider>>(const Context&, const ModelRoute&)> create;
  // Optional: a provider able to continue a stored task.
  std::function<Result<std::shared_ptr<AsyncProvider>>(const Context&, const TaskRef&)> resume;
};

struct Plugin {
  std::string id;  // unique among registered plug-ins
  ModelCatalog catalog;
  std::optional<CatalogSource> catalog_source;
  // One catalog source per connection; at most one of this and catalog_source.
  std::function<std::vector<CatalogPartition>()> catalog_partitions;
  std::vector<Kind> concurrency_kinds;  // kinds whose tasks may run concurrently
  std::optional<QueuePolicy> queue_policy;
  std::map<std::string, RouteQueuePolicy> route_queue_policies;  // by route id
  std::vector<CredentialSpec> credentials;
  std::optional<SetupCapability> setup;

  // Rejects a prepared request; receives private copies it may keep or change.
  std::function<Error(Request, ModelRoute)> validate_request;
  // Refuses a request that cannot start now (after admission, before a queue slot).
  std::function<Error(const Context&, const Request&, const ModelRoute&)> preflight;
  // No error: the route is configured; the error's text becomes the route's status reason.
  std::function<Error(const Context&, const ModelRoute&)> check;
  // Optional: an opaque key of everything the check's answer depends on besides the route
  // (the installed files, the configuration and credentials it is sent, its environment).
  // The registry keeps a passed check while the route, the record and this key stay the
  // same; unset, or an error, and the check runs every time.
  std::function<Result<std::string>(const Context&)> check_identity;
  // Declared by a plug-in whose routes carry pricing.
  std::function<Result<Estimate>(const Context&, const EstimateRequest&, const ModelRoute&)>
      estimate;
  std::function<Result<std::shared_ptr<Provider>>(const Context&, const ModelRoute&)> create;
  std::optional<AsyncCapability> async;
  // Required when the catalog names text-stream routes.
  std::function<Result<std::shared_ptr<TextStreamProvider>>(const Context&, const ModelRoute&)>
      create_text_stream;

  bool SupportsConcurrency(std::string_view kind) const;

  // PreparePluginRequest, then the validate_request hook on private copies.
  Result<Request> PrepareRequest(const Request& request, const ModelRoute& route) const;
};

}  // namespace pluvo::generationengine
