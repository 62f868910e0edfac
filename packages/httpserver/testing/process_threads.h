// ProcessThreads: the threads this process has right now, for tests that check what a load
// costs in threads.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace pluvo::httpserver::testing {

inline size_t ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

}  // namespace pluvo::httpserver::testing
