// Service: what the runtime side offers the coding agent and plug-in tools besides runtime
// projects. It finds the media tools ffmpeg and ffprobe (for a plug-in tool that asks for
// one, and as the environment of agent tool processes), lists the coding agent's MCP
// servers from <pi home>/mcp.json for the settings page and the tools of one of them,
// migrates the MCP servers of the legacy agent configuration once, and detaches the managed
// "playwright" entry. Media tool uses and listings each run inside one runtime use.
//
//   auto tools = std::make_shared<Service>(app_settings, manager,
//       AgentPaths{.ffmpeg_path = config.ffmpeg_path, .ffmpeg_dir = config.ffmpeg_bin_dir,
//                  .pi_home = pi_home});
//   PLUVO_ASSIGN_OR_RETURN(plugintoolhost::MediaTool ffprobe, tools->AcquireMediaTool(ctx,
//   "ffprobe"));
//   ... run ffprobe.path under ffprobe.ctx ...
//   ffprobe.release();
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/mcp/client/session.h"
#include "services/server/internal/service/plugintoolhost/host_services.h"
#include "services/server/internal/service/runtimemanager/access/access.h"
#include "services/server/internal/service/runtimemanager/tools/mcp_config.h"

namespace pluvo::service::runtimemanager::runtimetools {

// The settings handlers answer these 404, 409 and 503; only the last is raised here.
inline const Error kErrPiMCPNotFound = Sentinel("Pi MCP not found", ErrorKind::kNotFound);
inline const Error kErrPiMCPConflict =
    Sentinel("Pi MCP configuration conflicts with an existing server", ErrorKind::kConflict);
inline const Error kErrPiMCPUnavailable =
    Sentinel("Pi MCP is unavailable", ErrorKind::kUnavailable);

// The app setting holding the managed Playwright server's registration; read, never written.
inline constexpr std::string_view kPlaywrightRegistrationKey = "pi.mcp.playwright.registration.v1";

// One media tool an agent may use.
struct AgentToolDefinition {
  std::string_view id;
  std::string_view name;
  std::string_view description;
};
// ffmpeg, then ffprobe.
[[nodiscard]] const std::vector<AgentToolDefinition>& AgentTools();

struct PiMCPBuiltinServerStatus {
  std::string id;
  std::string name;
  std::string title;
  std::string description;
  std::string transport;
  std::string scope;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &PiMCPBuiltinServerStatus::id),
                      json::Field("name", &PiMCPBuiltinServerStatus::name),
                      json::Field("title", &PiMCPBuiltinServerStatus::title),
                      json::Field("description", &PiMCPBuiltinServerStatus::description),
                      json::Field("transport", &PiMCPBuiltinServerStatus::transport),
                      json::Field("scope", &PiMCPBuiltinServerStatus::scope));
};

struct PiCLIStatus {
  std::string status;
  std::string message;
  std::string pi_home;
  bool restart_required = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("status", &PiCLIStatus::status), json::Field("message", &PiCLIStatus::message),
      json::Field("piHome", &PiCLIStatus::pi_home),
      json::Field("restartRequired", &PiCLIStatus::restart_required));
};

// The element of PiMCPList's servers, which stays empty.
struct PiMCPServerStatus {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string runtime;
  std::string quorvel_status;
  PiCLIStatus pi_cli;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &PiMCPServerStatus::id), json::Field("name", &PiMCPServerStatus::name),
      json::Field("description", &PiMCPServerStatus::description),
      json::Field("version", &PiMCPServerStatus::version),
      json::Field("runtime", &PiMCPServerStatus::runtime),
      json::Field("quorvelStatus", &PiMCPServerStatus::quorvel_status),
      json::Field("piCLI", &PiMCPServerStatus::pi_cli));
};

struct PiMCPExternalServerStatus {
  std::string name;
  std::string transport;  // "stdio", "http" or "unknown"
  std::string scope;      // "pluvo"
  std::string status;     // "configured", "disabled" or "invalid"
  bool enabled = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &PiMCPExternalServerStatus::name),
                      json::Field("transport", &PiMCPExternalServerStatus::transport),
                      json::Field("scope", &PiMCPExternalServerStatus::scope),
                      json::Field("status", &PiMCPExternalServerStatus::status),
                      json::Field("enabled", &PiMCPExternalServerStatus::enabled));
};

// The MCP settings listing. This service fills only externalServers; the settings handlers
// add the built-in servers and mark a failed listing.
struct PiMCPList {
  std::vector<PiMCPBuiltinServerStatus> builtin_servers;
  bool external_unavailable = false;
  std::vector<PiMCPServerStatus> servers;
  std::vector<PiMCPExternalServerStatus> external_servers;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("builtinServers", &PiMCPList::builtin_servers),
                      json::Field("externalUnavailable", &PiMCPList::external_unavailable),
                      json::Field("servers", &PiMCPList::servers),
                      json::Field("externalServers", &PiMCPList::external_servers));
};

// Where the agent's tools and configuration are.
struct AgentPaths {
  // The configured ffmpeg executable and tool directory, either may be blank; each trimmed.
  std::string ffmpeg_path;
  std::string ffmpeg_dir;
  // The coding agent's home, whose mcp.json is listed; blank: none is listed.
  std::string pi_home;
};

class Service final : public plugintoolhost::RuntimeTools {
 public:
  // app_settings may be absent (no saved registration); env is the server's environment
  // (the process's own when empty).
  Service(std::shared_ptr<access::AppSettingStore> app_settings,
          std::shared_ptr<access::Lifecycle> runtime, AgentPaths paths, EnvLookup env = nullptr);

  // "ffmpeg" or "ffprobe" inside a runtime use, which the caller releases once the command
  // has finished; on failure the use has ended already.
  [[nodiscard]] Result<plugintoolhost::MediaTool> AcquireMediaTool(const Context& ctx,
                                                                   std::string_view name) override;
  // The variables of an agent tool process: the tool paths and a PATH with the tools'
  // directories first, then base_path (the server's PATH when absent). Empty when no tool
  // resolves.
  [[nodiscard]] std::map<std::string, std::string> AgentToolProcessEnv(
      const std::optional<std::string>& base_path = std::nullopt) const;
  // The absolute path of a usable "ffmpeg" or "ffprobe": the configured file or
  // directory first, then the server's PATH.
  [[nodiscard]] Result<std::string> ResolveAgentToolPath(std::string_view name) const;

  // The external servers of mcp.json, sorted by name; a failure hides its cause behind
  // kErrPiMCPUnavailable.
  [[nodiscard]] Result<PiMCPList> ListPiMCPServers(const Context& ctx);
  // The tools of one server of mcp.json, sorted by name. Fails only with the tools
  // unavailable error (once with the enable-first text) or the server-not-found error.
  [[nodiscard]] Result<std::vector<mcp::client::Tool>> InspectMCPTools(const Context& ctx,
                                                                       std::string_view name);

  // Writes mcp.json once from the legacy configuration's MCP servers; nothing when mcp.json
  // exists. A failure writes nothing and leaves the legacy file as it is, and mcp.json is
  // then not read (the listing refuses) until a later migration succeeds, at the next start.
  [[nodiscard]] Error MigrateLegacyMCP(std::string_view legacy_dir);
  // Removes the managed "playwright" entry while it equals the saved registration, after
  // a backup of mcp.json beside it.
  [[nodiscard]] Error DetachManagedMCP();

 private:
  struct Paths {
    std::string ffmpeg_path;
    std::string ffmpeg_dir;
    std::string pi_home;
    bool migration_failed = false;
  };
  Paths Snapshot() const;
  Error MigrateLegacyMCPFile(std::string_view legacy_dir);
  Result<std::map<std::string, PiMCPConfigEntry>> ReadConfigDocument() const;
  // Whether the exact name is present, and its normalised entry.
  Result<std::pair<bool, PiMCPConfigEntry>> ReadConfigEntry(std::string_view name) const;
  std::optional<PiMCPConfigEntry> SavedRegistration() const;

  std::shared_ptr<access::AppSettingStore> app_settings_;
  std::shared_ptr<access::Lifecycle> runtime_;
  EnvLookup env_;
  mutable std::shared_mutex paths_mu_;
  Paths paths_;        // guarded by paths_mu_
  std::mutex mcp_mu_;  // serialises the migration and the detach
};

}  // namespace pluvo::service::runtimemanager::runtimetools
