// The records of the process supervisor: what one service instance is to run (a plan of
// resolved services), how its target is probed for readiness, and the public record of a
// live or ended instance.
//
//   ServicePlan plan{.instance_id = id, .project_id = "demo", .target = "web",
//                    .root_dir = project_dir, .services = {{"web", web}}};
//   auto [instance, err] = supervisor.Start(ctx, plan);   // instance.state == "running"
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/time_text.h"
#include "packages/runtime/runner/command.h"
#include "packages/tools/pluginhost/service_endpoint.h"

namespace pluvo::runtime::processcompose {

// An HTTP readiness probe; durations of zero or less take the defaults.
struct HTTPProbe {
  std::string url;  // absolute http or https URL
  std::chrono::nanoseconds initial_delay{0};
  std::chrono::nanoseconds period{0};
  std::chrono::nanoseconds timeout{0};
};

// One service of an instance. The command's time limit does not apply to services.
struct ResolvedService {
  std::string name;
  runner::Command command;
  std::vector<std::string> depends_on;
  std::string restart;  // "", "no", "on-failure" or "always"
  std::optional<HTTPProbe> readiness;
  std::string endpoint;  // the service's URL; empty when it has none
  std::string log_path;  // absolute; empty: <instance dir>/<name>.log
};

// One instance: the target and, transitively, every service it depends on.
struct ServicePlan {
  std::string instance_id;
  std::string project_id;
  std::string target;
  std::string root_dir;  // absolute
  std::map<std::string, ResolvedService> services;
};

inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateFailed = "failed";

// The record handed to callers and to the change callback: the plug-in host's form, so that
// plug-in code is given an instance as the supervisor reports it.
using ServiceInstance = ::pluvo::tools::pluginhost::ServiceInstance;

}  // namespace pluvo::runtime::processcompose
