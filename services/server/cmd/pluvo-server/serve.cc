// The serve command: settles the configuration, prepares logging, binds the port,
// publishes the internal API for child processes, starts the application and serves
// HTTP until it is shut down. Every failure before serving ends the process; whatever was
// opened by then is closed on the way out, in a fixed order.
#include <unistd.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/httpserver/server.h"
#include "services/server/cmd/pluvo-server/build_identity.h"
#include "services/server/cmd/pluvo-server/commands.h"
#include "services/server/cmd/pluvo-server/internal_api.h"
#include "services/server/cmd/pluvo-server/listen.h"
#include "services/server/cmd/pluvo-server/operations.h"
#include "services/server/cmd/pluvo-server/shutdown.h"
#include "services/server/cmd/pluvo-server/sidecar.h"
#include "services/server/cmd/pluvo-server/web_mount.h"
#include "services/server/cmd/pluvo-server/web_target_checks.h"
#include "services/server/extensions/commercial/edition.h"
#include "services/server/internal/app/application.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/app/start_refusal.h"
#include "services/server/internal/config/env_overrides.h"
#include "services/server/internal/config/env_vars.h"
#include "services/server/internal/config/environment.h"
#include "services/server/internal/config/options.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/webassets/web_client.h"
#include "services/server/internal/platform/logging/diagnostics.h"
#include "services/server/internal/platform/logging/logger_setup.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::cmd {

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr char kAgentSpawnPath[] = "/api/v1/internal/agent/spawn";
constexpr char kRuntimeDirName[] = ".quorvel-runtime";

// Everything the ways out touch, released in the documented order whatever way runServe
// ends: stop the watchers, request the shutdown, cancel the serve context, close the
// listener, close the log.
struct ServeResources {
  std::optional<platform::logging::LoggerSetup> log;
  std::unique_ptr<httpserver::Server> server;
  std::shared_ptr<app::Application> application;
  std::unique_ptr<ShutdownCoordinator> coordinator;
  std::optional<CancelFunc> cancel_serve;
  StopFunc stop_signals;
  StopFunc stop_stdin;
  std::function<void()> stop_migration_line;

  ServeResources() = default;
  ServeResources(const ServeResources&) = delete;
  ServeResources& operator=(const ServeResources&) = delete;

  ~ServeResources() {
    if (stop_migration_line) stop_migration_line();
    if (stop_signals) stop_signals();
    if (stop_stdin) stop_stdin();
    if (coordinator) coordinator->Request();
    if (cancel_serve) (*cancel_serve)();
    if (server) {
      auto [ended, cancel] = WithCancel(Context::Background());
      cancel();
      server->Shutdown(ended).Ignore();
    }
    if (coordinator && application && application->State() != app::ApplicationState::kClosed) {
      // The close outlived its limit (a request or loop that does not return): the process
      // ends anyway instead of waiting for it.
      new std::shared_ptr<app::Application>(std::move(application));  // NOLINT: deliberate
    }
    if (log && log->close) {
      if (Error err = log->close()) Log().Error("closing log file", {{"error", err}});
    }
  }
};

Result<platform::logging::LoggerSetup> ConfigureLogging(
    const config::ServerConfig& cfg, const service::workspacepaths::WorkspacePaths& paths) {
  if (!strings::TrimSpace(cfg.log_path).empty()) {
    return platform::logging::ConfigureDefaultLogger(cfg.log_path, {cfg.log_level});
  }
  platform::logging::RetentionPolicy policy = platform::logging::DefaultRetentionPolicy();
  if (cfg.log_max_file_mib >= 1) policy.max_file_bytes = cfg.log_max_file_mib * kMiB;
  if (cfg.log_max_total_mib >= 1) policy.max_total_bytes = cfg.log_max_total_mib * kMiB;
  if (cfg.log_retention_days >= 1) policy.max_age = std::chrono::hours(24 * cfg.log_retention_days);
  return platform::logging::ConfigureWorkspaceLogger(paths.DiagnosticsDir(), policy, cfg.log_level);
}

app::Config ApplicationConfig(const ServeConfig& settled, const SidecarRuntimeIdentity& identity,
                              const std::string& workspace_root, const std::string& sidecar_token,
                              const InternalAPI& internal_api, const std::string& shell_updates) {
  const config::ServerConfig& cfg = settled.server;
  app::Config config;
  config.debug_options_enabled = CompiledDebugOptionsEnabled();
  config.assets = cfg.assets;
  config.web_mode = cfg.app_target == config::kAppTargetWeb;
  config.web_origin = cfg.web_origin;
  config.database = cfg.database;
  config.host = cfg.host;
  config.port = identity.port;
  config.runtime_version = identity.runtime_version;
  config.build_id = identity.build_id;
  config.protocol_major = identity.protocol_major;
  config.database_compatibility = identity.database;
  config.origin = identity.origin;
  config.cache_max_bytes = cfg.cache_max_mib * kMiB;
  config.shell_updates_dir = shell_updates;
  config.workspace_dir = workspace_root;
  config.agent_bin_dir = cfg.agent.bin_dir;
  config.agent_model_idle_timeout = std::chrono::seconds(cfg.agent.model_idle_timeout_seconds);
  config.agent_warm_processes = static_cast<size_t>(cfg.agent.warm_processes);
  config.agent_warm_idle = std::chrono::seconds(cfg.agent.warm_idle_seconds);
  config.model_platforms = cfg.model_platforms;
  config.generation_clis = cfg.generation_clis;
  config.quorvel_base_url = cfg.quorvel_base_url;
  config.quorvel_remote_catalog = cfg.quorvel_remote_catalog;
  config.kolvane_base_url = cfg.kolvane_base_url;
  config.model_plugin_catalog_url = cfg.model_plugin_catalog_url;
  config.kolvane_api_base_url = cfg.kolvane_api_base_url;
  config.runtime_workspace_dir = workspace_root + "/" + kRuntimeDirName;
  config.sidecar_token = sidecar_token;
  config.ffmpeg_path = cfg.ffmpeg.path;
  config.ffmpeg_bin_dir = cfg.ffmpeg.bin_dir;
  config.plugin_settings = cfg.plugin_settings;
  config.document_mcp_config_path = settled.config_path;
  config.agent_bridge_url = internal_api.url + kAgentSpawnPath;
  config.agent_bridge_token = internal_api.token;
  config.prompt_max_total_bytes = cfg.prompt.max_total_bytes;
  config.event_stream_heartbeat = std::chrono::seconds(cfg.event_streams.heartbeat_seconds);
  config.event_stream_account_check = std::chrono::seconds(cfg.event_streams.account_check_seconds);
  return config;
}

void WriteBanner(std::ostream& out, const std::string& server_address,
                 const std::string& workspace_root, const std::string& log_location, bool web_mode,
                 const std::string& agent_bin_dir) {
  out << "Serving workspace at http://" << server_address << "\n";
  // The web target does not serve the external MCP endpoint, so it is not advertised there.
  if (!web_mode) out << "MCP endpoint: http://" << server_address << "/mcp\n";
  out << "Workspace: " << workspace_root << "\n";
  out << "Logs: " << log_location << "\n";
  if (web_mode) {
    out << "Agent runtime: Coordinator + Weave (existing Pi sessions retained)\n";
  } else {
    std::string bin_dir = strings::TrimSpaceCopy(agent_bin_dir);
    out << "Agent runtime: Coordinator + Pi RPC ("
        << (bin_dir.empty() ? std::string("PATH") : "vendored: " + bin_dir) << ")\n";
  }
  out.flush();
}

// The asset storage the environment configures; the web target also checks its settings.
Error SettleAssetStorage(config::ServerConfig& cfg, bool web_mode, const CommandEnv& env) {
  Result<config::assetstorage::Config> assets =
      config::AssetsFromEnvironment(cfg.assets, web_mode, env.lookup);
  if (!assets.ok()) {
    // An operator starting the web target learns first what it needs, then what is wrong.
    if (web_mode) return Errorf("the web target requires cloud asset storage: %w", assets.error());
    return assets.error();
  }
  cfg.assets = std::move(assets).value();
  if (web_mode) PLUVO_TRY(CheckWebTargetSettings(cfg, env.lookup));
  return Error();
}

struct BoundServer {
  int port = 0;
  std::string address;  // host:port as clients reach it
};

// Binds the configured port, or a dynamic one when the environment allows the fallback.
Result<BoundServer> Listen(httpserver::Server& server, const config::ServerConfig& cfg,
                           const CommandEnv& env) {
  const std::string preferred = JoinHostPort(cfg.host, cfg.port);
  const bool fallback =
      config::TruthyEnvValue(env.lookup(config::kEnvServerPortFallback).value_or(""));
  Result<ServerListener> listener = ListenForServer(server, cfg.host, cfg.port, fallback);
  if (!listener.ok()) return Errorf("listening on %s: %w", preferred, listener.error());
  Result<std::string> bound_host = BoundHost(cfg.host, listener->port);
  if (!bound_host.ok()) return Errorf("resolving bound server address: %w", bound_host.error());
  BoundServer bound{.port = listener->port, .address = JoinHostPort(*bound_host, listener->port)};
  if (listener->fallback_used) {
    Log().Warn("preferred sidecar port is occupied; using a dynamic port",
               {{"preferred_address", preferred}, {"bound_address", bound.address}});
  }
  return bound;
}

// Every opening reports its checks; the shell is shown the line only once real migration work
// has begun, so a start-up with no migration prints none.
std::function<void(const repository::upgrade::MigrationProgress&)> DatabaseProgressLine(
    const SidecarMigrationProgress& migration) {
  return [report = migration.report, migrating = std::make_shared<bool>(false)](
             const repository::upgrade::MigrationProgress& progress) {
    *migrating = *migrating || !IsRoutineDatabasePhase(progress.phase);
    if (*migrating) report(SidecarMigrationState{progress.phase, progress.role});
  };
}

// A signal, or the standard input's end where the environment asks for it, shuts the server
// down through its coordinator.
void WatchForShutdown(ServeResources& resources, CancelFunc cancel_serve, const CommandEnv& env) {
  resources.coordinator = std::make_unique<ShutdownCoordinator>(
      NewHTTPServerShutdown(cancel_serve, resources.application, resources.server.get()));
  ShutdownCoordinator* coordinator = resources.coordinator.get();
  resources.stop_signals = ShutdownOnSignals([coordinator] { coordinator->Request(); });
  if (config::ExitOnStdinCloseEnabled(env.lookup)) {
    resources.stop_stdin =
        ShutdownOnStdinClose(STDIN_FILENO, [coordinator] { coordinator->Request(); });
  }
}

// Waits for a start that still waits; a start that then fails, refused or not, shuts the
// server down with its error kept.
Result<std::thread> WatchLateStart(std::shared_ptr<app::Application> application, Context serve_ctx,
                                   ShutdownCoordinator* coordinator,
                                   std::shared_ptr<Error> late_refusal) {
  return StartThread<std::thread>([application = std::move(application), serve_ctx, coordinator,
                                   late_refusal = std::move(late_refusal)] {
    Error err = application->WaitStarted(serve_ctx);
    if (!err || serve_ctx.Done()) return;
    if (const app::StartRefusal* refusal = app::FindStartRefusal(err)) {
      *late_refusal = Error(refusal->line);
      coordinator->Request();
      return;
    }
    Log().Error("server application is not ready", {{"error", err}});
    // A start that cannot complete ends the process, non-zero, for whatever runs it to start
    // it again, rather than leaving it behind its port answering that it is not ready.
    *late_refusal = Errorf("starting the server application: %w", err);
    coordinator->Request();
  });
}

// The server answers through `handler` and runs on its event loop what `on_loop` names; both
// are settled once the application is built, before anything is served.
std::unique_ptr<httpserver::Server> NewServer(std::shared_ptr<httpserver::Handler> handler,
                                              std::shared_ptr<httpserver::LoopCheck> on_loop) {
  httpserver::ServerOptions server_options;
  // What the server refuses while it stops says so as every API answer does.
  server_options.stopping_answer = {"application/json; charset=utf-8",
                                    http::response::StoppingEnvelope(),
                                    std::string(http::response::kUnavailableRetryAfter)};
  server_options.on_loop = [on_loop](std::string_view method, std::string_view path) {
    return *on_loop && (*on_loop)(method, path);
  };
  return std::make_unique<httpserver::Server>(
      [handler](httpserver::Request& req, httpserver::ResponseWriter& w) { (*handler)(req, w); },
      std::move(server_options));
}

}  // namespace

Error RunServe(const std::vector<std::string>& args, const CommandEnv& env) {
  PLUVO_ASSIGN_OR_RETURN(ServeOptions options, ParseServeFlags(args, *env.err));
  PLUVO_ASSIGN_OR_RETURN(ServeConfig settled, SettleServeConfig(options, env));
  config::ServerConfig& cfg = settled.server;
  PLUVO_ASSIGN_OR_RETURN(bool operation_ran, RunDatabaseOperation(options, cfg, env));
  if (operation_ran) return Error();
  const bool web_mode = cfg.app_target == config::kAppTargetWeb;
  PLUVO_TRY(SettleAssetStorage(cfg, web_mode, env));
  PLUVO_ASSIGN_OR_RETURN(service::workspacepaths::WorkspacePaths paths,
                         service::workspacepaths::ResolveWorkspacePaths(cfg.workspace_dir));

  ServeResources resources;
  Result<platform::logging::LoggerSetup> log = ConfigureLogging(cfg, paths);
  if (!log.ok()) return Errorf("configuring logger: %w", log.error());
  resources.log = *log;

  // Bound now so the port is ours; nothing is answered before serving begins.
  auto handler = std::make_shared<httpserver::Handler>();
  auto on_loop = std::make_shared<httpserver::LoopCheck>();
  resources.server = NewServer(handler, on_loop);
  PLUVO_ASSIGN_OR_RETURN(BoundServer bound, Listen(*resources.server, cfg, env));
  const int port = bound.port;
  const std::string server_address = bound.address;

  PLUVO_ASSIGN_OR_RETURN(BuildIdentity build, CompiledSidecarBuildIdentity());
  PLUVO_ASSIGN_OR_RETURN(SidecarRuntimeIdentity identity,
                         SidecarRuntimeIdentityFromAddress(server_address, build));
  // Publishing sets the process environment, which a thread reading it at the same time
  // may find freed (the crypto library's first use reads its configuration variables): no
  // other thread may read the environment before it. The log's writer and the connection
  // monitor, already running, do not.
  PLUVO_ASSIGN_OR_RETURN(InternalAPI internal_api, PublishInternalAPI(cfg.host, port));
  // The embedded web client with its digests depends on the build alone: it is worked out
  // beside the configuration and the building of the application, which it would otherwise
  // delay.
  std::future<Result<http::system::StaticTree>> web_client_pending =
      StartAsync([] { return http::webassets::WebClientTree(); });
  PLUVO_ASSIGN_OR_RETURN(std::string sidecar_token, config::ConfiguredSidecarToken(env.lookup));
  const bool sidecar_mode = !sidecar_token.empty();
  SidecarMigrationProgress migration = NewSidecarMigrationProgress(sidecar_mode, build, env.out);
  resources.stop_migration_line = migration.stop;
  const std::string shell_updates =
      strings::TrimSpaceCopy(env.lookup(config::kEnvShellUpdatesDir).value_or(""));

  app::Config app_config =
      ApplicationConfig(settled, identity, paths.root, sidecar_token, internal_api, shell_updates);
  // A first start's database files are written and synced from the build's images while the
  // web client loads and the application is built and starts its first module.
  app_config.staged_databases = app::StageDatabaseFiles(app_config);
  app_config.database_progress = DatabaseProgressLine(migration);
  if (Error err = extensions::commercial::ConfigureCommercialEdition(&app_config)) {
    return Errorf("configuring server edition: %w", err);
  }
  Result<http::system::StaticTree> web_client = web_client_pending.get();
  if (!web_client.ok()) return Errorf("loading embedded web assets: %w", web_client.error());
  Result<std::shared_ptr<app::Application>> application =
      app::NewApplication(*web_client, app_config);
  if (!application.ok()) return Errorf("constructing server application: %w", application.error());
  resources.application = *application;
  *handler = resources.application->Handler();
  // The web target's mount maps paths first; its health check runs on a worker.
  if (!web_mode) *on_loop = resources.application->LoopCheck();
  if (web_mode) {
    PLUVO_ASSIGN_OR_RETURN(*handler,
                           MountedWebHandler(*handler, cfg.web_base_path, cfg.web_api_base_path));
  }

  auto [serve_ctx, cancel_serve] = WithCancel(Context::Background());
  resources.cancel_serve = cancel_serve;
  WatchForShutdown(resources, cancel_serve, env);
  ShutdownCoordinator* coordinator = resources.coordinator.get();

  if (Error err = resources.application->Start(serve_ctx)) {
    if (serve_ctx.Done()) return Error();  // a shutdown was asked for while starting
    // A setting the start refused is not mended by waiting: the process ends with its line.
    if (const app::StartRefusal* refusal = app::FindStartRefusal(err)) return Error(refusal->line);
    Log().Error("server application is not ready", {{"error", err}});
    if (sidecar_mode) return Errorf("starting original workspace: %w", err);
    if (web_mode) return Errorf("starting the server application: %w", err);
  }
  migration.stop();
  // A start that still waits (for the database of a hosted deployment) may yet be refused
  // once what it waited for came: the server then shuts down and ends with the refusal.
  std::shared_ptr<Error> late_refusal = std::make_shared<Error>();
  std::thread late_start;
  if (resources.application->State() == app::ApplicationState::kStarting) {
    PLUVO_ASSIGN_OR_RETURN(
        late_start, WatchLateStart(resources.application, serve_ctx, coordinator, late_refusal));
  }
  // On every way out: the serve context ends first, which ends the thread's wait.
  struct JoinOnExit {
    std::thread* thread;
    CancelFunc cancel;
    ~JoinOnExit() {
      if (!thread->joinable()) return;
      cancel();
      thread->join();
    }
  } join_late_start{&late_start, cancel_serve};

  WriteBanner(*env.out, server_address, paths.root, resources.log->path, web_mode,
              cfg.agent.bin_dir);
  if (sidecar_mode) {
    identity.storage = paths.DesktopStorage();
    PLUVO_ASSIGN_OR_RETURN(std::string ready, SidecarReadinessLine(identity));
    *env.out << ready << "\n";
    env.out->flush();
  }

  Error served = resources.server->Serve();
  if (coordinator->Started()) coordinator->WaitDone();
  if (late_start.joinable()) {
    cancel_serve();
    late_start.join();
  }
  if (*late_refusal) return *late_refusal;
  if (served) return Errorf("serving workspace: %w", served);
  return Error();
}

}  // namespace pluvo::cmd
