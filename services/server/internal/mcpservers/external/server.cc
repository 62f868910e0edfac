/*
 * Builds the external server and, for stdio, runs it. ExternalTools answers the tool calls by
 * forwarding them to the shared project and skill handlers, and those use ExternalServer to turn a
 * client's project id into a document binding. NewExternalServerFromWorkspace joins these parts
 * over a workspace that is already open. NewExternalServerWithSkillRegistry opens the workspace
 * first and hands it to ExternalServer, whose Close releases it. RunExternalMCP serves that server
 * and then closes it.
 */
#include "services/server/internal/mcpservers/external/server.h"

#include <string>
#include <utility>

#include "packages/base/log.h"
#include "packages/mcp/server/assembly.h"
#include "packages/mcp/tools/external/tools.h"
#include "packages/mcp/transports.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::mcpservers::external {
namespace {

namespace external_tools = mcp::tools::external;
namespace project_tools = mcp::tools::project;

// The external table's dispatcher: the project and skill handlers over one context.
class ExternalTools final : public external_tools::ExternalStore, public mcp::server::ToolFamily {
 public:
  // Both handlers share one context, so they see the same store, registry, scopes and resolver.
  explicit ExternalTools(std::shared_ptr<const document::ToolContext> context)
      : projects_(context), skills_(context) {}

  Result<project_tools::ProjectConfigToolOutput> GetProjectConfig(
      const Context& ctx, std::string_view project_id) const override {
    return projects_.GetProjectConfig(ctx, project_id);
  }
  Result<mcp::ProjectList> ListProjects(const Context& ctx) const override {
    return projects_.ListProjects(ctx);
  }
  // The answer type is not a Result, unlike the two methods above; it is passed on as the skill
  // handler made it.
  project_tools::LoadSkillAnswer LoadSkill(const Context& ctx, std::string_view project_id,
                                           project_tools::LoadSkillInput in) const override {
    return skills_.LoadSkill(ctx, project_id, std::move(in));
  }

  // Registers this as a raw pointer together with a share taken from self_. SetSelf must have run
  // before, or lock() gives null and the registered handlers hold nothing that keeps this object
  // alive.
  void Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) override {
    external_tools::Register(server, self_.lock(), this, options.flag, options.registered);
  }
  void SetSelf(const std::shared_ptr<const ExternalTools>& self) { self_ = self; }

 private:
  document::ProjectTools projects_;
  document::SkillTools skills_;
  // Weak, because a shared pointer to itself would keep the object from ever being destroyed.
  std::weak_ptr<const ExternalTools> self_;
};

}  // namespace

Result<std::string> ExternalServer::NormalizeProjectID(std::string_view id) const {
  return domain::CleanExternalProjectID(id);
}

// Checks the id before anything is built, so a malformed one fails here. Each call makes a new
// binding over the same store.
Result<std::shared_ptr<document::DocumentServer>> ExternalServer::ResolveDocument(
    std::string_view id) const {
  PLUVO_ASSIGN_OR_RETURN(std::string project, NormalizeProjectID(id));
  protocol::DocumentConfig config{{.agent_tag = "external"}};
  config.events = events_;
  return std::make_shared<document::DocumentServer>(store_, std::move(config), std::move(project));
}

Result<BuiltExternalServer> NewExternalServerFromWorkspace(
    std::shared_ptr<service::workspacestate::Service> store, std::string_view transport,
    std::shared_ptr<protocol::EventPublisher> events,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes) {
  if (!store) return Error("external MCP workspace is required", ErrorKind::kUnavailable);
  // Checked before the store is used any further, so a workspace that failed to start reports its
  // own error and not a later symptom.
  if (store->InitErr()) return store->InitErr();
  if (!skills) return Error("external MCP skill registry is required", ErrorKind::kUnavailable);
  // Must come before skills is moved into the context below; in the other order ExternalServer
  // would receive a null registry.
  auto external = std::make_shared<ExternalServer>(store, events, skills);
  log::Default().Debug("external mcp server starting", {{"workspace_dir", store->Dir()},
                                                        {"transport", std::string(transport)},
                                                        {"has_events", events != nullptr}});
  auto context = std::make_shared<const document::ToolContext>(
      document::ToolContext{.store = store,
                            .skills = std::move(skills),
                            .scopes = std::move(scopes),
                            .resolver = external});
  auto tools = std::make_shared<ExternalTools>(std::move(context));
  // Has to precede NewExternalServer, since registering the tools locks this pointer.
  tools->SetSelf(tools);
  mcp::server::MCPServerConfig server_config{.workspace_dir = store->Dir(),
                                             .transport = std::string(transport)};
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<mcp::sdk::Server> server,
                         mcp::server::NewExternalServer(tools, server_config));
  log::Default().Debug("external mcp tools registered",
                       {{"workspace_dir", store->Dir()}, {"transport", std::string(transport)}});
  // external is returned beside the server because the stdio path still has to give it the
  // resources and close it.
  return BuiltExternalServer{.server = std::move(server), .external = std::move(external)};
}

Result<BuiltExternalServer> NewExternalServerWithSkillRegistry(
    std::string_view workspace_dir, std::string_view transport,
    std::shared_ptr<protocol::EventPublisher> events,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes,
    const std::vector<config::DatabaseConfig>& databases) {
  // Passed by pointer to OpenForSkills, which can fill in the services, and moved on only
  // afterwards.
  workspace::SkillServiceSet services{.skills = std::move(skills), .scopes = std::move(scopes)};
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<workspace::Resources> resources,
                         workspace::OpenForSkills(workspace_dir, databases, &services));
  // Kept as a Result and not unwrapped by the macro: an early return here would skip closing the
  // workspace just opened.
  Result<BuiltExternalServer> built =
      NewExternalServerFromWorkspace(resources->Store(), transport, std::move(events),
                                     std::move(services.skills), std::move(services.scopes));
  if (!built.ok()) return Join(built.error(), resources->Close());
  // From here ExternalServer owns the resources, so the caller must call its Close.
  built->external->SetResources(std::move(resources));
  return built;
}

Error RunExternalMCP(const Context& ctx, std::string_view workspace_dir,
                     std::shared_ptr<protocol::EventPublisher> events, int in_fd, int out_fd,
                     const std::vector<config::DatabaseConfig>& databases) {
  // The null registry and scopes make OpenForSkills supply the skill services from the workspace's
  // own settings.
  PLUVO_ASSIGN_OR_RETURN(BuiltExternalServer built, NewExternalServerWithSkillRegistry(
                                                        workspace_dir, "stdio", std::move(events),
                                                        nullptr, nullptr, databases));
  // The error is held and not returned at once, so that Close runs however serving ended; Join
  // then reports both failures.
  Error served =
      mcp::RunStdio(ctx, built.server, in_fd, out_fd, "external mcp server stopped",
                    {{"workspace_dir", built.external->store()->Dir()}, {"transport", "stdio"}});
  return Join(served, built.external->Close());
}

}  // namespace pluvo::mcpservers::external
