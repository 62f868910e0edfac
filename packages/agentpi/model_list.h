// ListModels: asks a throw-away pi process, which opens no session, runs no tools and no MCP,
// for the models it can use and for the reasoning levels of each model that reasons.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<agentpi::ModelCatalogEntry> models,
//                          agentpi::ListModels(ctx, {.executable = pi, .extension_path = ext,
//                                                    .agent_directory = home}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::agentpi {

// The policy a listing runs under: nothing readable or writable.
inline constexpr std::string_view kModelListPolicy =
    R"({"permission":"read-only","readableRoots":[],"writableRoots":[]})";

struct ModelListConfig {
  std::string executable;
  std::string extension_path;
  std::string agent_directory;  // pi's private home; made when missing
  std::string working_dir;
  std::vector<std::string> extension_paths;
  std::vector<std::string> arguments;
  // pi's base environment, as Config::environment; absent: the server's own, filtered.
  std::optional<std::vector<std::string>> environment;
  int stderr_fd = -1;            // pi's standard error; -1 discards it
  size_t max_message_bytes = 0;  // 0: the client's default
};

struct ReasoningEffortOption {
  std::string reasoning_effort;
  std::string description;  // pi describes none
};

struct ModelCatalogEntry {
  std::string id;     // provider, "/", pi's model id
  std::string model;  // pi's own model id
  std::string provider;
  std::string display_name;
  std::string description;
  std::string api;
  std::vector<std::string> input;
  bool reasoning = false;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  std::vector<ReasoningEffortOption> supported_reasoning_efforts;  // in pi's order
  std::string default_reasoning_effort;  // the first supported level, or empty
  bool is_default = false;               // the first entry only
};

// The caller's context is the only time limit.
[[nodiscard]] Result<std::vector<ModelCatalogEntry>> ListModels(const Context& ctx,
                                                                 const ModelListConfig& config);

}  // namespace pluvo::agentpi
