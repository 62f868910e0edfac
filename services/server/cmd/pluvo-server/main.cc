/*
 * Configures the allocator, then hands the process environment, standard streams, executable path
 * and arguments to Run, whose result becomes the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "packages/base/env.h"
#include "services/server/cmd/pluvo-server/commands.h"
#include "services/server/internal/config/env_overrides.h"
#include "services/server/internal/platform/memory/allocator.h"

int main(int argc, char** argv) {
  pluvo::platform::memory::ConfigureAllocator();
  pluvo::cmd::CommandEnv env{
      .lookup = pluvo::ProcessEnv(),
      .out = &std::cout,
      .err = &std::cerr,
      .executable_path = pluvo::config::ExecutablePath(),
  };
  // Starts at argv + 1 to leave out the program name.
  return pluvo::cmd::Run(std::vector<std::string>(argv + 1, argv + argc), env);
}
