// Staging of an action's inputs: caller-named files and directories copied into the run's
// input directory, each below it under a relative name used once. Symbolic links, devices,
// pipes and sockets are refused, and a directory is never copied into itself.
//
//   PLUVO_TRY(StageInputs(ctx, run_dir + "/input", {{.name = "photo.png", .path = src}}));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"

namespace pluvo::runtime::actions {

struct InputPath {
  std::string name;  // relative destination below the input directory
  std::string path;  // the source on the local disk
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &InputPath::name), json::Field("path", &InputPath::path));
};

// Inputs staged before a failure stay where they are.
Error StageInputs(const Context& ctx, std::string_view input_dir,
                  const std::vector<InputPath>& inputs);
Result<std::string> InputDestination(std::string_view input_dir, std::string_view name);
// A regular file, or a directory tree walked in lexical order.
Error CopyInputPath(const Context& ctx, std::string_view source, std::string_view destination);
// The destination must not exist yet; mode 0 becomes 0644.
Error CopyInputFile(const std::string& source, const std::string& destination, mode_t mode);

}  // namespace pluvo::runtime::actions
