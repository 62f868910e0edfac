/*
 * Carries out the chosen command: Run parses the words, hands the rest to one Run function and
 * turns a returned error into output and an exit status. SettleServeConfig and RunMCP both start
 * from LoadFromFlag, then layer further sources over the file, each command taking a different set
 * of them. Every failure travels back as an Error or Result, so Run is the place here where the
 * status is decided.
 */
#include "services/server/cmd/pluvo-server/commands.h"

#include <unistd.h>

#include <ostream>

#include "packages/base/strings.h"
#include "services/server/cmd/pluvo-server/mcp_generation.h"
#include "services/server/cmd/pluvo-server/operations.h"
#include "services/server/internal/config/env_overrides.h"
#include "services/server/internal/config/environment.h"
#include "services/server/internal/config/load.h"
#include "services/server/internal/config/options.h"
#include "services/server/internal/mcpservers/document/server.h"
#include "services/server/internal/mcpservers/external/server.h"
#include "services/server/internal/service/assetcatalog/legacy/layout_restore.h"
#include "services/server/internal/service/events/adapters.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::cmd {
namespace {

// Cleans the flag's path and loads from the cleaned form. *config_path is assigned before the
// load, so it may be set even when loading fails.
Result<config::ServerConfig> LoadFromFlag(const std::string& flag, const CommandEnv& env,
                                          std::string* config_path) {
  PLUVO_ASSIGN_OR_RETURN(*config_path, config::CleanConfigPath(flag));
  return config::Load(*config_path, env.lookup);
}

// The MCP servers' face of the events package's publisher.
class ForwardingEventPublisher final : public mcpservers::protocol::EventPublisher {
 public:
  // Takes ownership of target, which must not be null: PublishEvent calls through it unchecked.
  explicit ForwardingEventPublisher(std::unique_ptr<service::events::EventPublisher> target)
      : target_(std::move(target)) {}
  void PublishEvent(const service::agentcontracts::AgentEvent& event) override {
    target_->PublishEvent(event);
  }

 private:
  std::unique_ptr<service::events::EventPublisher> target_;
};

// Posts to the server's internal events route; none without both URL and token.
std::shared_ptr<mcpservers::protocol::EventPublisher> InternalEventPublisher(
    const config::ServerConfig& cfg, const EnvLookup& lookup) {
  config::InternalAPIConfig api =
      config::InternalAPIFromConfigLookup(cfg.internal_api.url, cfg.internal_api.token, lookup);
  std::unique_ptr<service::events::EventPublisher> publisher =
      service::events::NewHTTPEventPublisherFromConfig(api.url, api.token);
  // Wrapping a null publisher would give a non-null object that fails at its first event, so the
  // absence is passed on as null.
  if (!publisher) return nullptr;
  return std::make_shared<ForwardingEventPublisher>(std::move(publisher));
}

}  // namespace

// Later steps overwrite earlier ones, so their order is the precedence. With /from-file in the
// file, /from-env in the environment and /flag as the flag, workspace_dir ends as /flag.
Result<ServeConfig> SettleServeConfig(const ServeOptions& options, const CommandEnv& env) {
  ServeConfig settled;
  PLUVO_ASSIGN_OR_RETURN(settled.server, LoadFromFlag(options.config, env, &settled.config_path));
  PLUVO_TRY(config::ApplyEnvOverrides(&settled.server, env.lookup));
  // The flag wins over the file and the environment.
  if (std::string workspace = strings::TrimSpaceCopy(options.workspace); !workspace.empty()) {
    // A flag of only whitespace counts as not given and leaves the earlier value in place.
    settled.server.workspace_dir = workspace;
  }
  config::ApplySidecarDefaults(&settled.server, env.lookup);
  PLUVO_TRY(ApplyPostgresFlags(options, &settled.server.database));
  config::ApplyPackagedToolDefaults(&settled.server, env.executable_path);
  return settled;
}

// Flags are parsed before the configuration is read, so a wrong flag is reported even if the file
// is missing too. Any kind other than generation and document ends at the external server, so
// callers must pass an MCP kind.
Error RunMCP(CommandKind kind, const std::vector<std::string>& args, const CommandEnv& env) {
  PLUVO_ASSIGN_OR_RETURN(MCPOptions options, ParseMCPFlags(kind, args, *env.err));
  std::string config_path;
  PLUVO_ASSIGN_OR_RETURN(config::ServerConfig cfg, LoadFromFlag(options.config, env, &config_path));
  if (kind == CommandKind::kMCPGeneration) {
    // Only the generation server follows the environment overrides.
    PLUVO_TRY(config::ApplyEnvOverrides(&cfg, env.lookup));
    // Computed after the overrides so that it reflects the target they leave, not just the one in
    // the file.
    bool web_mode = cfg.app_target == config::kAppTargetWeb;
    PLUVO_ASSIGN_OR_RETURN(cfg.assets,
                           config::AssetsFromEnvironment(cfg.assets, web_mode, env.lookup));
    return RunGenerationMCP(Context::Background(), options.project, STDIN_FILENO, STDOUT_FILENO,
                            GenerationMCPAppConfig(cfg, env.lookup), env.lookup);
  }
  if (kind == CommandKind::kMCPDocument) {
    // The environment does not move this command's workspace; only its agent values.
    config::DocumentMCPConfig values =
        config::DocumentMCPFromConfigLookup(cfg.document_mcp, env.lookup);
    mcpservers::protocol::DocumentConfig document{values};
    // The server gets the process's own descriptors rather than env.out, so streams passed in by a
    // caller do not capture what it writes there.
    return mcpservers::document::RunDocumentMCP(
        Context::Background(), service::workspacepaths::ResolveWorkspaceDir(cfg.workspace_dir),
        options.project, STDIN_FILENO, STDOUT_FILENO, {cfg.database}, std::move(document));
  }
  // The external server: the one MCP command left.
  return mcpservers::external::RunExternalMCP(
      Context::Background(), service::workspacepaths::ResolveWorkspaceDir(cfg.workspace_dir),
      InternalEventPublisher(cfg, env.lookup), STDIN_FILENO, STDOUT_FILENO, {cfg.database});
}

Error RunRestoreAssetLayout(const std::vector<std::string>& args, const CommandEnv& env) {
  PLUVO_ASSIGN_OR_RETURN(RestoreOptions options, ParseRestoreFlags(args, *env.err));
  // A failure returns here, so the success message below is printed only after the restore has
  // finished.
  PLUVO_TRY(service::assetcatalog::legacy::RestoreLayoutBackup(Context::Background(),
                                                               options.backup, options.output));
  *env.out << "Backup verified and extracted. The live workspace has not been replaced.\n";
  env.out->flush();
  return Error();
}

int Run(const std::vector<std::string>& args, const CommandEnv& env) {
  Error err;
  auto command = ParseCommand(args);
  if (!command.ok()) {
    // err stays empty unless a step fails, which makes the test after the branches cover parsing
    // and running alike.
    err = command.error();
  } else if (command->kind == CommandKind::kServe) {
    err = RunServe(command->args, env);
  } else if (command->kind == CommandKind::kRestoreAssetLayout) {
    err = RunRestoreAssetLayout(command->args, env);
  } else {
    // ParseCommand yields five kinds; with the two above handled, only the three MCP kinds arrive
    // here.
    err = RunMCP(command->kind, command->args, env);
  }
  if (!err) return 0;
  *env.err << err.Message() << "\n";
  env.err->flush();
  return 1;
}

}  // namespace pluvo::cmd
