// Fixed instants and a valid engine binding for the agent records' tests: the test files share
// these, since they compile in batches where file-local names would clash.
#pragma once

#include <chrono>

#include "packages/agent/engine_binding.h"
#include "packages/base/time_text.h"

namespace pluvo::agent::agenttest {

inline const Time kT0 = Time::FromUnix(1'700'000'000);
inline const Time kT1 = kT0.Add(std::chrono::seconds(1));
inline const Time kT2 = kT0.Add(std::chrono::seconds(2));
inline const Time kT3 = kT0.Add(std::chrono::seconds(3));

inline EngineBinding Binding() {
  return EngineBinding{.configuration_id = "cfg",
                       .engine_id = "pi",
                       .session_id = "es",
                       .instruction_digest = "sha256:abc",
                       .runtime_route = "local"};
}

}  // namespace pluvo::agent::agenttest
