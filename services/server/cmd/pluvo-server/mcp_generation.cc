/*
 * Serves one project's generation tools on two file descriptors, backed by a full application.
 * GenerationMCPAppConfig turns the server settings into the application's; RunGenerationMCP
 * adjusts them, builds and starts the application, and hands its generation service and selections
 * to a server that runs until the stdio transport returns. Once the application exists, a failure
 * is kept instead of returned, so that control still reaches Close.
 */
#include "services/server/cmd/pluvo-server/mcp_generation.h"

#include <chrono>
#include <memory>
#include <utility>

#include "packages/mcp/document_config.h"
#include "packages/mcp/transports.h"
#include "services/server/internal/app/application.h"
#include "services/server/internal/mcpservers/generationtools/core_service.h"
#include "services/server/internal/mcpservers/generationtools/generation_server.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::cmd {
namespace {

namespace gen = mcpservers::generationtools;

constexpr std::chrono::seconds kCloseLimit{5};

}  // namespace

app::Config GenerationMCPAppConfig(const config::ServerConfig& cfg, const EnvLookup& lookup) {
  app::Config config;
  config.database = cfg.database;
  config.web_mode = cfg.app_target == config::kAppTargetWeb;
  config.web_origin = cfg.web_origin;
  config.assets = cfg.assets;
  config.host = cfg.host;
  config.port = cfg.port;
  // Resolved here from the setting and the environment lookup, since the application gets a
  // directory and not the lookup.
  config.workspace_dir = service::workspacepaths::ResolveWorkspaceDir(cfg.workspace_dir, lookup);
  config.model_platforms = cfg.model_platforms;
  config.generation_clis = cfg.generation_clis;
  config.quorvel_base_url = cfg.quorvel_base_url;
  config.quorvel_remote_catalog = cfg.quorvel_remote_catalog;
  config.ffmpeg_path = cfg.ffmpeg.path;
  config.ffmpeg_bin_dir = cfg.ffmpeg.bin_dir;
  config.plugin_settings = cfg.plugin_settings;
  config.prompt_max_total_bytes = cfg.prompt.max_total_bytes;
  return config;
}

Error RunGenerationMCP(const Context& ctx, std::string_view project_id, int in_fd, int out_fd,
                       app::Config config, const EnvLookup& lookup) {
  config.suppress_workers = true;
  // A studio may serve this workspace right now; its live runs are not this process's.
  config.beside_studio = true;
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<app::Application> application,
                         app::NewApplication(http::system::StaticTree(), config));
  // A failed start skips the serving but not the Close below.
  Error failure = application->Start(ctx);
  if (!failure) {
    // The session and run ids come from the environment; they tie tool calls to the agent's
    // confirmation cards.
    const mcp::DocumentConfig agent = mcp::DocumentConfigFromEnvVars(lookup);
    // May be null; the configured directory and a null selection store then take its place.
    std::shared_ptr<service::workspacestate::Service> state = application->WorkspaceState();
    Result<gen::BuiltGenerationServer> built = gen::NewGenerationServer(
        state ? state->Dir() : config.workspace_dir, project_id,
        gen::CoreGenerationService(application->GenerationService()), gen::kCallerModeAgent,
        agent.session_id, agent.run_id,
        gen::SelectionStoreOf(state ? state->Selections() : nullptr), "stdio");
    if (!built.ok()) {
      failure = built.error();
    } else {
      failure = mcp::RunStdio(ctx, built->server, in_fd, out_fd, "generation mcp server stopped",
                              {{"project_id", project_id}, {"transport", "stdio"}});
    }
  }
  // Built on the background context, because ctx may already be cancelled when serving ends and
  // would leave Close no time.
  auto [close_ctx, release] = WithTimeout(Context::Background(), kCloseLimit);
  Error closed = application->Close(close_ctx);
  release();
  return Join(failure, closed);
}

}  // namespace pluvo::cmd
