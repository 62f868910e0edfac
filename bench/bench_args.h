// What the command-line benches share: a --name=value flag, and the end of a run that failed,
// named after its bench.
//
//   const int rounds = std::atoi(pluvo::bench::Flag(argc, argv, "rounds", "10").c_str());
//   if (err) pluvo::bench::FailAs("document_delete_bench", err.Message());
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pluvo::bench {

// The value of the first --name=value among the arguments; fallback when there is none.
inline std::string Flag(int argc, char** argv, const char* name, const std::string& fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

// Prints "<bench>: <what>" and ends the run.
[[noreturn]] inline void FailAs(const char* bench, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", bench, what.c_str());
  std::exit(1);
}

}  // namespace pluvo::bench
