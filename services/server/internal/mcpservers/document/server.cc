/*
 * Assembles document servers in layers. NewDocumentServerFromWorkspace checks its inputs,
 * completes the config and joins binding, adapter and tool table into an SDK server.
 * NewDocumentServerWithSkillRegistry first opens a workspace for it and then hands the resources
 * to the finished binding, and RunDocumentMCP serves the result over two descriptors and closes it
 * afterwards. The DocumentServer is the shared piece: adapter, project tools and selection tools
 * are all set up around the same instance.
 */
#include "services/server/internal/mcpservers/document/server.h"

#include <string>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/mcp/server/assembly.h"
#include "packages/mcp/tools/project/tools.h"
#include "packages/mcp/transports.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/mcpservers/document/adapter.h"
#include "services/server/internal/mcpservers/document/project_tools.h"
#include "services/server/internal/mcpservers/document/tool_table.h"
#include "services/server/internal/mcpservers/selection/tool_table.h"
#include "services/server/internal/mcpservers/selection/tools.h"

namespace pluvo::mcpservers::document {
namespace {

// The document server's table: the document groups, then load_skill, the project
// configuration tools and the selection tools, which every server has.
class DocumentToolTable : public mcp::server::ToolFamily {
 public:
  // The project and skill tools keep the context itself, while the selection tools get a binding
  // derived from it here. The context is dereferenced for that, so it must not be null.
  DocumentToolTable(std::shared_ptr<const Adapter> adapter,
                    std::shared_ptr<const ToolContext> context)
      : adapter_(std::move(adapter)),
        projects_(std::make_shared<const ProjectTools>(context)),
        skills_(std::make_shared<const SkillTools>(context)),
        selections_(
            std::make_shared<const selection::SelectionTools>(SelectionBindingOf(*context))) {}

  void Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) override {
    // The adapter fills three handler arguments of this call, hence the repeated raw pointer. All
    // four groups below share the same project id, flag and registered options.
    document::Register(server, adapter_, adapter_.get(), adapter_.get(), adapter_.get(),
                       options.project_id, options.flag, options.registered);
    project_tools::RegisterLoadSkillTool(server, skills_, skills_.get(), options.project_id,
                                         options.flag, options.registered);
    project_tools::RegisterProjectConfigTools(server, projects_, projects_.get(),
                                              options.project_id, options.flag, options.registered);
    selection::Register(server, selections_, selections_.get(), options.project_id, options.flag,
                        options.registered);
  }

 private:
  // Turns the server's config into what the selection tools need. Being static, it can run from
  // the constructor's initializer list without touching members that are not built yet.
  static selection::SelectionBinding SelectionBindingOf(const ToolContext& context) {
    if (!context.document) return {};
    const protocol::DocumentConfig& config = context.document->config();
    // documents is a callback that holds the document by shared pointer and asks it for its
    // service on each call, instead of fixing the service now.
    selection::SelectionBinding binding{
        .run_scoped = true,
        .store = context.store,
        .project_id = context.document->project_id(),
        .session_id = config.session_id,
        .run_id = config.run_id,
        .events = config.events,
        .documents = [document = context.document] { return document->documents(); },
        .time = config.time};
    // The HTTP factory sets a scope source on every config it builds; for other callers it may be
    // empty, and the binding's callback is then left unset.
    if (config.document_scope) {
      binding.document_scope = [scope = config.document_scope](
                                   const Context& ctx) -> Result<selection::RunDocumentScope> {
        // The scope is fetched anew on each call, and an error from the source goes back to the
        // caller unchanged.
        PLUVO_ASSIGN_OR_RETURN(DocumentToolScope run, scope(ctx));
        selection::RunDocumentScope out{.selection_text = run.selection_text};
        // A target of document ep-01 and section section_a sets has_target and both ids. Without a
        // target these fields keep their defaults and the selection text alone is passed on.
        if (run.target) {
          out.has_target = true;
          out.target_document_id = run.target->document_id;
          out.target_section_id = run.target->section_id;
        }
        return out;
      };
    }
    return binding;
  }

  std::shared_ptr<const Adapter> adapter_;
  std::shared_ptr<const ProjectTools> projects_;
  std::shared_ptr<const SkillTools> skills_;
  std::shared_ptr<const selection::SelectionTools> selections_;
};

}  // namespace

Error DocumentServer::Close() { return workspace::Close(resources_); }

Result<BuiltDocumentServer> NewDocumentServerFromWorkspace(
    std::shared_ptr<service::workspacestate::Service> store, std::string_view project_id,
    std::string_view transport, std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes,
    protocol::DocumentConfig config, std::shared_ptr<const service::documents::Service> documents) {
  // The null check must precede InitErr, which dereferences the store. A store that failed to
  // initialise ends the build with its own error instead of yielding a server on top of it.
  if (!store) return Error("document MCP workspace is required", ErrorKind::kUnavailable);
  if (store->InitErr()) return store->InitErr();
  if (!skills) return Error("document MCP skill registry is required", ErrorKind::kUnavailable);
  const std::string project = domain::CleanProjectID(project_id);
  // The persona is overwritten whatever the caller set, but the tag is replaced only if blank: " x
  // " becomes "x", while spaces alone give the default.
  config.role_persona = std::string(protocol::kDefaultRolePersona);
  config.agent_tag = strings::TrimSpaceCopy(config.agent_tag);
  if (config.agent_tag.empty()) config.agent_tag = std::string(protocol::kDefaultAgentTag);
  // Session and bridge are logged as present or absent, which keeps the bridge token out of the
  // log.
  log::Default().Debug(
      "document mcp server starting",
      {{"project_id", project},
       {"transport", std::string(transport)},
       {"has_session", !config.session_id.empty()},
       {"has_bridge", !config.bridge_url.empty() && !config.bridge_token.empty()}});
  // Has to be built before config is moved into the DocumentServer below, because ProtocolConfig
  // reads from it.
  mcp::server::MCPServerConfig server_config{.workspace_dir = store->Dir(),
                                             .project_id = project,
                                             .transport = std::string(transport),
                                             .document = config.ProtocolConfig()};
  auto document =
      std::make_shared<DocumentServer>(store, std::move(config), project, std::move(documents));
  auto adapter = std::make_shared<const Adapter>(document);
  // resolver stays null, so BindProject returns this document whatever project id a tool call
  // names.
  auto context = std::make_shared<const ToolContext>(ToolContext{
      .store = store, .skills = skills, .scopes = std::move(scopes), .document = document});
  auto family = std::make_shared<DocumentToolTable>(adapter, std::move(context));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<mcp::sdk::Server> server,
                         mcp::server::NewDocumentServer(family, server_config));
  log::Default().Debug("document mcp tools registered",
                       {{"project_id", project}, {"transport", std::string(transport)}});
  return BuiltDocumentServer{.server = std::move(server), .document = std::move(document)};
}

Result<BuiltDocumentServer> NewDocumentServerWithSkillRegistry(
    std::string_view workspace_dir, std::string_view project_id, std::string_view transport,
    std::shared_ptr<const service::skill::Registry> skills,
    std::shared_ptr<const service::projectpackscope::Resolver> scopes,
    const std::vector<config::DatabaseConfig>& databases, protocol::DocumentConfig config) {
  // Passed by pointer so that opening the workspace can supply the services. RunDocumentMCP starts
  // with both null, and the build refuses a null registry.
  workspace::SkillServiceSet services{.skills = std::move(skills), .scopes = std::move(scopes)};
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<workspace::Resources> resources,
                         workspace::OpenForSkills(workspace_dir, databases, &services));
  Result<BuiltDocumentServer> built =
      NewDocumentServerFromWorkspace(resources->Store(), project_id, transport, services.skills,
                                     services.scopes, std::move(config));
  // No server exists to take over the resources, so they are closed here and a close error is
  // joined to the build error.
  if (!built.ok()) return Join(built.error(), resources->Close());
  // Handed over only now because the failure path above still needs them; from here on the
  // binding's Close ends the workspace.
  built->document->SetResources(std::move(resources));
  return built;
}

Error RunDocumentMCP(const Context& ctx, std::string_view workspace_dir,
                     std::string_view project_id, int in_fd, int out_fd,
                     const std::vector<config::DatabaseConfig>& databases,
                     protocol::DocumentConfig config) {
  // A failure here can return at once, since the callee closes any workspace it opened when the
  // build fails.
  PLUVO_ASSIGN_OR_RETURN(BuiltDocumentServer built, NewDocumentServerWithSkillRegistry(
                                                        workspace_dir, project_id, "stdio", nullptr,
                                                        nullptr, databases, std::move(config)));
  // The result is held back instead of returned at once, so that Close runs after a serving error
  // too and both errors are reported.
  Error served =
      mcp::RunStdio(ctx, built.server, in_fd, out_fd, "document mcp server stopped",
                    {{"project_id", built.document->project_id()}, {"transport", "stdio"}});
  return Join(served, built.document->Close());
}

}  // namespace pluvo::mcpservers::document
