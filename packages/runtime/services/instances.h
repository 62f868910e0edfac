// Service instances of installed runtime projects. StartService starts a target service
// with every service it depends on as one instance under the process supervisor: each
// service with an endpoint gets a reserved loopback port, every service sees its peers'
// endpoints through RUNTIME_SERVICE_ variables, and the instance's row in the services table
// follows its state until it stops. The logs of an instance stay readable from disk after
// it ended.
//
//   auto [instance, err] = StartService(rt, ctx, "comfyui", "server");  // blocks until ready
//   instance.endpoints.at("server");  // "http://127.0.0.1:41873"
//   PLUVO_TRY(StopService(rt, ctx, instance.id));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/actions/command.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/processcompose/plan.h"
#include "packages/runtime/records/adapter.h"

namespace pluvo::runtime::services {

// Live records carry nanosecond times, records rebuilt from a row its millisecond times.
using ServiceInstance = processcompose::ServiceInstance;

// Blocks until the target is ready or the start failed. A failure up to the row's creation
// leaves no row and no port reserved; a failed supervisor start leaves the row "failed".
[[nodiscard]] std::pair<ServiceInstance, Error> StartService(handle::Runtime& rt,
                                                             const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view target);
// Takes no project lock, so it also stops an instance whose start still waits for
// readiness; an instance that is not live answers handle::ErrNotRunning.
Error StopService(handle::Runtime& rt, const Context& ctx, std::string_view id);
// The starting and running instances, the latest start first.
Result<std::vector<ServiceInstance>> ListServiceInstances(handle::Runtime& rt, const Context& ctx);
Result<ServiceInstance> InspectService(handle::Runtime& rt, const Context& ctx,
                                       std::string_view id);
// The log of one service of the instance, or its supervisor log for an empty name, opened
// for reading.
Result<UniqueFd> ServiceLogs(handle::Runtime& rt, const Context& ctx, std::string_view id,
                             std::string_view service);

struct ResolvedEndpoint {
  std::string url;
  std::string host;
  int port = 0;
};
using Endpoints = std::map<std::string, ResolvedEndpoint>;

// Reserves a port for every service with an endpoint, all under one lock; on failure none
// stays reserved. Also gives the new reservation keys.
Result<std::pair<Endpoints, std::vector<std::string>>> ReserveServiceEndpoints(
    handle::Runtime& rt, const std::map<std::string, records::Service>& services);
// RUNTIME_SERVICE_<NAME>_HOST, _PORT and _ENDPOINT of every endpoint, and the service's own
// as RUNTIME_SERVICE_HOST, _PORT and _ENDPOINT.
actions::Values ServiceRuntimeValues(std::string_view service, const Endpoints& endpoints);
// The probe the supervisor runs: a path resolved against the endpoint, or a URL with the
// values put in; none without a probe.
Result<std::optional<processcompose::HTTPProbe>> ResolveReadiness(
    const std::optional<records::HTTPProbe>& probe, std::string_view endpoint_url,
    const actions::Values& values);

}  // namespace pluvo::runtime::services
