// ServerConfig: every setting the commands read at start, with the compiled defaults as
// member initialisers. Load fills it from the YAML file and the database environment;
// ApplyEnvOverrides lays the other environment variables over it.
//
//   PLUVO_ASSIGN_OR_RETURN(config::ServerConfig cfg, config::Load(path, pluvo::ProcessEnv()));
//   PLUVO_TRY(config::ApplyEnvOverrides(&cfg, pluvo::ProcessEnv()));
//   Listen(cfg.host, cfg.port);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/json_value.h"
#include "packages/mcp/document_config.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/config/database_config.h"

namespace pluvo::config {

inline constexpr char kAppTargetWeb[] = "web";
inline constexpr char kAppTargetDesktop[] = "desktop";

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr int kDefaultPort = 8080;
inline constexpr char kDefaultGenerationCLI[] = "dreamina";
// Roots of the online business service: its web pages and its API.
inline constexpr char kDefaultKolvaneBaseURL[] = "http://localhost:4321";
inline constexpr char kDefaultKolvaneAPIBaseURL[] = "http://127.0.0.1:3001";
// The online generation gateway lives below the API root.
inline constexpr char kQuorvelAPISuffix[] = "/api/v1";
// The catalog of official model plug-ins; QUORVEL_MODEL_PLUGIN_CATALOG_URL replaces it.
inline constexpr char kDefaultModelPluginCatalogURL[] =
    "https://releases.pluvo.invalid/model-plugins/catalog.json";
// The online gateway's model platform id, the only one of the web target.
inline constexpr char kQuorvelPlatformID[] = "quorvel";
inline constexpr int64_t kDefaultPromptMaxTotalBytes = 131072;
// The longest silence of a model stream a setting may ask pi to wait for.
inline constexpr int64_t kMaxAgentModelIdleTimeoutSeconds = 86400;
// How many sessions' pi processes may wait for their next run, and for how long: each holds
// about 180 MiB, and a run that finds one skips pi's start of about two seconds.
inline constexpr int64_t kDefaultAgentWarmProcesses = 4;
inline constexpr int64_t kMaxAgentWarmProcesses = 64;
inline constexpr int64_t kDefaultAgentWarmIdleSeconds = 600;
// The event streams (agent sessions, generation notifications): a quiet stream pings this
// often, and a signed-in account's stream asks the business service again this often.
inline constexpr int64_t kDefaultEventStreamHeartbeatSeconds = 15;
inline constexpr int64_t kDefaultEventStreamAccountCheckSeconds = 30;
inline constexpr int64_t kMaxEventStreamIntervalSeconds = 3600;

struct AgentConfig {
  std::string bin_dir;  // directory of the coding-agent program "pi"
  // How long a model stream may send nothing before pi fails the turn; 0 means 120 s.
  int64_t model_idle_timeout_seconds = 0;
  // Idle pi processes kept for their sessions' next runs (0 keeps none), and how long each
  // may wait.
  int64_t warm_processes = kDefaultAgentWarmProcesses;
  int64_t warm_idle_seconds = kDefaultAgentWarmIdleSeconds;
};

struct EventStreamConfig {
  int64_t heartbeat_seconds = kDefaultEventStreamHeartbeatSeconds;
  int64_t account_check_seconds = kDefaultEventStreamAccountCheckSeconds;
};

struct FFmpegConfig {
  std::string path;     // the ffmpeg executable
  std::string bin_dir;  // the directory holding ffmpeg and ffprobe
};

struct PromptConfig {
  int64_t max_total_bytes = kDefaultPromptMaxTotalBytes;
};

struct InternalAPIConfig {
  std::string url;
  std::string token;  // a secret; never logged
};

// The document MCP server's agent context, as the file and the environment give it.
using DocumentMCPConfig = mcp::DocumentConfig;

struct ServerConfig {
  std::string app_target;  // "web" or "desktop" after ApplyEnvOverrides
  std::string web_origin;
  std::string web_base_path;
  std::string web_api_base_path;
  DatabaseConfig database;
  config::assetstorage::Config assets;
  int64_t cache_max_mib = 0;  // 0 leaves the storage usage service's default
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  std::string log_path;
  int64_t log_retention_days = 0;  // 0 means 14 days
  int64_t log_max_file_mib = 0;    // 0 means 20 MiB
  int64_t log_max_total_mib = 0;   // 0 means 512 MiB
  std::string log_level;
  std::string workspace_dir;  // empty means the default workspace
  // Absent means the settings service's defaults; present and empty means none at all.
  std::optional<std::vector<std::string>> model_platforms;
  std::optional<std::vector<std::string>> generation_clis =
      std::vector<std::string>{kDefaultGenerationCLI};
  std::string quorvel_base_url = std::string(kDefaultKolvaneAPIBaseURL).append(kQuorvelAPISuffix);
  bool quorvel_remote_catalog = true;
  std::string kolvane_base_url = kDefaultKolvaneBaseURL;
  std::string model_plugin_catalog_url;
  std::string kolvane_api_base_url = kDefaultKolvaneAPIBaseURL;
  std::string kolvane_model_api_base_url;  // web target only
  AgentConfig agent;
  EventStreamConfig event_streams;
  FFmpegConfig ffmpeg;
  // Every top-level key of the file that names no field, with its value, in file order;
  // handed to the generation plug-in host.
  json::Value plugin_settings;  // null until a key is set
  PromptConfig prompt;
  InternalAPIConfig internal_api;  // read only by "mcp external"
  DocumentMCPConfig document_mcp;  // read only by "mcp document"
};

}  // namespace pluvo::config
