// The process-compose configuration of one service instance: process-compose.yaml in the
// instance directory, naming every service as a process whose command is its launch script,
// with its working directory, log file and rotation, start order, restart policy and
// readiness probe.
//
//   PLUVO_ASSIGN_OR_RETURN(GeneratedConfig config,
//                          GenerateConfig(plan.services, instance_dir, max_log_file_bytes));
//   // config.path == instance_dir + "/process-compose.yaml"
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "packages/runtime/processcompose/plan.h"

namespace pluvo::runtime::processcompose {

struct GeneratedConfig {
  std::string path;                              // the configuration file
  std::map<std::string, std::string> log_paths;  // service name to its log file
};

// Writes the launch scripts and process-compose.yaml (mode 0600) into instance_dir. A
// failure leaves the scripts written so far on disk.
[[nodiscard]] Result<GeneratedConfig> GenerateConfig(
    const std::map<std::string, ResolvedService>& services, std::string_view instance_dir,
    int64_t max_log_file_bytes);

// The readiness_probe block of a process for a probe of url.
[[nodiscard]] Result<nlohmann::ordered_json> ToComposeProbe(std::string_view url,
                                                            std::chrono::nanoseconds initial_delay,
                                                            std::chrono::nanoseconds period,
                                                            std::chrono::nanoseconds timeout);

// Whole seconds, rounded up; 0 for zero or less.
[[nodiscard]] int64_t DurationSeconds(std::chrono::nanoseconds d);

// Failed probes process-compose tolerates: about a minute of periods, plus two.
[[nodiscard]] int64_t ReadinessFailureThreshold(int64_t period_seconds);

}  // namespace pluvo::runtime::processcompose
