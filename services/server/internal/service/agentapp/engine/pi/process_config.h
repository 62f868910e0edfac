// The process configuration of one pi run: the bundle's executable and extension, the
// private pi home the model connection service prepared, the selected connection and
// model, skills, network access and the process environment (allow-listed, with the model
// configuration's and the managed tools' variables, and the local addresses exempt from
// any proxy).
//
//   ProcessConfigResolver resolve = NewProcessConfig({.executable = pi, .extension_path = ext,
//                                                      .bridge_url = bridge, .models = models});
//   PLUVO_ASSIGN_OR_RETURN(PiEngineProcessConfig config, resolve(ctx, run_request));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agentpi/config.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/agentcontracts/run_request.h"

namespace pluvo::service::agentapp::engine::pi {

using AgentConnections = std::map<std::string, modelplugins::pluginapi::AgentConnection>;

// What the model connection service prepared in a pi home.
struct RuntimeConfig {
  std::string config_dir;
  std::string pi_home;
  std::string config_revision;
  std::map<std::string, std::string> env;  // at least PI_CODING_AGENT_DIR
  bool configured = false;
  std::map<std::string, std::string> connection_labels;
  AgentConnections connections;
  std::map<std::string, bool> disabled_connections;
};

class PiRuntimeConfigPreparer {
 public:
  virtual ~PiRuntimeConfigPreparer() = default;
  [[nodiscard]] virtual Result<RuntimeConfig> PrepareRuntimeConfig(
      const Context& ctx, std::string_view workspace_dir, std::string_view model_bridge_url) = 0;
};

// The run's own pi home and bridge token, for the model configuration of an account run.
[[nodiscard]] Context WithRunHome(const Context& ctx, std::string path);
[[nodiscard]] std::string RunHome(const Context& ctx);
[[nodiscard]] Context WithRunBridgeToken(const Context& ctx, std::string token);
[[nodiscard]] std::string RunBridgeToken(const Context& ctx);

struct PiEngineProcessConfig {
  std::vector<agentpi::MCPServer> mcp_servers;
  std::string executable;
  std::string extension_path;
  std::string agent_directory;
  std::string session_directory;
  std::vector<std::string> skill_paths;
  std::string model;
  std::string provider;  // the connection id
  std::string config_revision;
  std::map<std::string, std::string> connection_labels;
  AgentConnections connections;
  std::function<Error(const std::string& connection_id, const std::string& message)> model_failure;
  std::map<std::string, bool> disabled_connections;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "name=value", sorted by name
  int stderr_fd = -1;
  bool network_access = true;
  std::chrono::milliseconds model_idle_timeout{0};  // 0: the engine's default
  std::string owner_marker;                         // agentpi::Config's
};

using ProcessConfigResolver = std::function<Result<PiEngineProcessConfig>(
    const Context&, const agentcontracts::AgentRunRequest&)>;

struct ProcessConfigOptions {
  std::optional<bool> network_access;  // absent: true
  std::string executable;
  std::string extension_path;
  // Why the executable or the extension is missing (ResolvePiBundle's unavailable): every
  // run and model listing answers it.
  Error bundle_unavailable;
  std::string bridge_url;  // only scheme, host and port are used
  std::shared_ptr<PiRuntimeConfigPreparer> models;
  // The managed media tools' variables for a base PATH.
  std::function<std::map<std::string, std::string>(const std::string& base_path)> tool_environment;
  std::function<Result<std::vector<std::string>>(const Context&)> skill_paths;
  // The server's environment; the process's own when unset (tests give their own).
  std::function<std::vector<std::string>()> base_environment;
  // How long a model stream may send nothing before the turn fails; 0: the engine's default.
  std::chrono::milliseconds model_idle_timeout{0};
  // What every pi of the server carries so that the next server ends what it left
  // (agentpi::OwnerMarker); empty: nothing.
  std::string owner_marker;
};

[[nodiscard]] ProcessConfigResolver NewProcessConfig(ProcessConfigOptions options);

// The allow-listed base environment with the overlays applied in order, the local
// addresses added to NO_PROXY and no_proxy, sorted by name.
[[nodiscard]] std::vector<std::string> AgentProcessEnvironmentFrom(
    const std::vector<std::string>& base,
    const std::vector<std::map<std::string, std::string>>& overlays);

// The user-facing failure of a model request on a connection: its first matching rule's
// bilingual text, else a generic one followed by what pi reported, bounded and with the
// secrets and any key or bearer token in it masked.
[[nodiscard]] std::function<Error(const std::string&, const std::string&)> AgentModelFailure(
    const AgentConnections& connections, std::vector<std::string> secrets = {});

// The process's own environment as "name=value" entries.
[[nodiscard]] std::vector<std::string> ProcessEnvironment();

}  // namespace pluvo::service::agentapp::engine::pi
