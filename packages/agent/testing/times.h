// Fixed instants for the agent records' tests: each test file shares these, since test files
// compile in batches where file-local names would clash.
#pragma once

#include <chrono>

#include "packages/base/time_text.h"

namespace pluvo::agent::agenttest {

inline const Time kT0 = Time::FromUnix(1'700'000'000);
inline const Time kT1 = kT0.Add(std::chrono::seconds(1));
inline const Time kT2 = kT0.Add(std::chrono::seconds(2));
inline const Time kT3 = kT0.Add(std::chrono::seconds(3));

}  // namespace pluvo::agent::agenttest
