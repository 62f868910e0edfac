// Repository: what the top level of a source tree says about a project that has no catalog
// definition: its ecosystems ("node+python"), the tool versions its private toolchain must
// hold, and the commands that install its dependencies. Nothing is executed.
//
//   PLUVO_ASSIGN_OR_RETURN(detect::Detection found, detect::Repository(source_dir, {}));
//   found.kind;              // "node+python"
//   found.install_commands;  // npm ci, then the uv install
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "packages/runtime/runner/command.h"

namespace pluvo::runtime::detect {

struct Detection {
  // The ecosystems in the order node, python, go, java joined with "+", or "mise-tools"
  // when only declared or overriding tools exist.
  std::string kind;
  // Tool name to version: ".tool-versions" first, then the ecosystems' defaults for tools
  // not yet set, then the overrides.
  std::map<std::string, std::string> tools;
  // In a fixed order, each with a 30-minute limit.
  std::vector<runner::Command> install_commands;
};

[[nodiscard]] Result<Detection> Repository(std::string_view source_dir,
                                           const std::map<std::string, std::string>& overrides);

}  // namespace pluvo::runtime::detect
