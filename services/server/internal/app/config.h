// Config: the application configuration the serve command assembles from the server
// configuration, the bound address and the build identity. The application copies it at
// construction; zero values leave the application's own defaults in place.
//
//   app::Config config;
//   config.workspace_dir = paths.root;
//   config.port = bound_port;
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<app::Application> application,
//                          app::NewApplication(web_client, config));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/kernel/module.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/config/database_config.h"
#include "services/server/internal/config/server_config.h"
#include "services/server/internal/http/router/runtime_extension.h"
#include "services/server/internal/repository/resources/compatibility.h"
#include "services/server/internal/repository/upgrade/startup.h"

namespace pluvo::service::agentapp::engine {
struct Backend;
}  // namespace pluvo::service::agentapp::engine

namespace pluvo::repository::resources {
class StagedDatabaseFiles;
}  // namespace pluvo::repository::resources

namespace pluvo::app {

// Called after each module's wiring, before its service is exported.
using LifecycleAfterModule = std::function<Error(const Context& ctx, const kernel::ModuleID& id,
                                                 const kernel::ModuleContext& module)>;

struct Config {
  bool debug_options_enabled = false;
  config::assetstorage::Config assets;
  bool web_mode = false;
  std::string web_origin;
  config::DatabaseConfig database;
  // Called on the start thread at each phase of opening (and upgrading) the databases.
  std::function<void(const repository::upgrade::MigrationProgress&)> database_progress;
  // A first start's database files begun by StageDatabaseFiles for this configuration; the
  // database module opens with them. Unset, the open stages its own.
  std::shared_ptr<repository::resources::StagedDatabaseFiles> staged_databases;
  std::string host;
  int port = 0;

  // The identity the health answer reports.
  std::string runtime_version;
  std::string build_id;
  int64_t protocol_major = 0;
  repository::resources::DatabaseCompatibility database_compatibility;
  std::string origin;

  int64_t cache_max_bytes = 0;
  std::string shell_updates_dir;
  std::string settings_db_path;  // "" means settings.db in the workspace's database directory
  std::string media_dir;         // "" means the workspace's library directory
  std::string workspace_dir;
  std::string agent_bin_dir;
  // How long a model stream of a pi run may send nothing; 0 means the engine's default.
  std::chrono::seconds agent_model_idle_timeout{0};
  // Idle pi processes kept for their sessions' next runs (desktop target only), and how long.
  size_t agent_warm_processes = 0;
  std::chrono::seconds agent_warm_idle{600};
  std::optional<std::vector<std::string>> model_platforms;
  std::optional<std::vector<std::string>> generation_clis;
  std::string quorvel_base_url;
  bool quorvel_remote_catalog = false;
  std::string kolvane_base_url;
  std::string model_plugin_catalog_url;
  std::string kolvane_api_base_url;
  std::string runtime_workspace_dir;
  std::string sidecar_token;  // a secret; never logged
  std::string ffmpeg_path;
  std::string ffmpeg_bin_dir;
  json::Value plugin_settings;  // null until a key is set
  std::string document_mcp_config_path;
  std::string agent_bridge_url;
  std::string agent_bridge_token;  // a secret; generated when blank
  int64_t prompt_max_total_bytes = 0;
  // How often a quiet event stream pings, and how often a signed-in account's stream checks
  // the account again.
  std::chrono::seconds event_stream_heartbeat{config::kDefaultEventStreamHeartbeatSeconds};
  std::chrono::seconds event_stream_account_check{config::kDefaultEventStreamAccountCheckSeconds};

  bool disable_generation_worker = false;
  std::chrono::nanoseconds generation_worker_interval{0};  // 20 s when zero or below
  int64_t generation_worker_limit = 0;                     // 5 when zero or below
  std::chrono::nanoseconds workspace_watcher_interval{0};

  std::vector<std::shared_ptr<http::router::RuntimeExtension>> runtime_extensions;
  // When set, the agent module runs this engine backend instead of the one the settings
  // module builds for the target (an embedding program's or a test's own engine).
  std::shared_ptr<const service::agentapp::engine::Backend> agent_backend;

  // For commands that assemble the application without serving, and for tests: module
  // workers starts no loop at all.
  bool suppress_workers = false;
  // How long a closing application lets requests in flight finish before it ends their
  // contexts; zero: kRequestDrain. Tests set their own.
  std::chrono::milliseconds request_drain{0};
  // For commands that serve beside a running studio on the same workspace: the runs and
  // cards stored as live are that studio's, so the start recovers none of them and delivers
  // no terminal events; the studio's own start does that.
  bool beside_studio = false;
  LifecycleAfterModule lifecycle_after_module;
};

}  // namespace pluvo::app
