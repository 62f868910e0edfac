/*
 * Carries out the project tools for one agent run. Each tool first passes Authorize, then calls
 * the metadata store, and turns a store failure into a fixed text through ToolError. The two
 * writes also derive a store-side operation id from the agent's own, and publish a card unless the
 * store reports a replay.
 */
#include "services/server/internal/mcpservers/projectmanagement/server.h"

#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/mcp/server/assembly.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/metadata_records.h"

namespace pluvo::mcpservers::projectmanagement {
namespace {

namespace sp = service::projects;
namespace contracts = service::agentcontracts;

constexpr std::string_view kStoreUnavailable = "project_unavailable";
constexpr std::string_view kInvalidOperation = "invalid_input: valid operationId required";

}  // namespace

// The session s1, kind create and operation op-1 hash "s1/create/op-1", giving the 12-character
// prefix and 64 hex digits. The result depends only on these inputs, so a retry reaches the store
// under the same id. Changing the format would make retries of earlier writes look new.
std::string DerivedOperationID(std::string_view session_id, std::string_view kind,
                               std::string_view operation_id) {
  std::string key;
  key.append(session_id).append("/").append(kind).append("/").append(operation_id);
  return "mcp-project-" + crypto::Sha256Hex(key);
}

// Maps by error identity and drops the cause. The timeout and fallback texts ask for the original
// operationId because the write may already have been made, and a retry under the same id is then
// answered as a replay. A conflict instead asks for a new id once the intent has changed.
Error ToolError(const Error& err) {
  if (!err) return Error();
  if (Is(err, ErrCanceled())) return Error("cancelled");
  if (Is(err, ErrDeadlineExceeded())) {
    return Error("timeout: retry with the original operationId and parameters");
  }
  if (Is(err, sp::ErrInvalidProjectMetadataRequest)) {
    return Error(
        "invalid_input: check project ID, name (1–120 characters), description (up to 4000 "
        "characters), version and pagination");
  }
  if (Is(err, sp::ErrProjectMetadataChanged) || Is(err, domain::ErrCatalogConflict)) {
    return Error(
        "project_conflict: refresh the project; changed intent requires a new operationId");
  }
  if (Is(err, sp::ErrProjectNotFound))
    return Error("project_missing: project is no longer registered");
  // Any error not recognized above ends here, so internal details do not reach the agent.
  return Error(
      "project_unavailable: could not complete the operation; retry with original operationId "
      "and parameters");
}

// The order decides which failure is reported: a finished context first, as cancelled or timeout,
// then the run, then the store. A missing store is therefore reported only after the run check has
// passed. An absent authorize function counts as no run.
Error Server::Authorize(const Context& ctx) const {
  if (ctx.Done()) return ToolError(ctx.Err());
  // The run check's own text says nothing the agent can act on.
  if (options_.session_id.empty() || options_.run_id.empty() || !options_.authorize ||
      options_.authorize(ctx)) {
    return Error(std::string(kRunUnavailable));
  }
  if (!options_.store) return Error(std::string(kStoreUnavailable));
  return Error();
}

// Showing the card is best effort. It runs after the write has succeeded, so a missing publisher
// or a payload that cannot be encoded drops the card silently and leaves the tool's result
// unchanged.
void Server::PublishCard(std::string_view item_id, std::string_view message,
                         const ProjectSummary& project) const {
  if (!options_.events) return;
  contracts::AgentCardPayload card{.kind = "project", .project = json::Raw(json::Marshal(project))};
  Result<std::string> text = json::MarshalChecked(card);
  if (!text.ok()) return;
  contracts::AgentEvent event;
  event.type = "agent.ui";
  event.session_id = options_.session_id;
  event.run_id = options_.run_id;
  // The run id serves as the turn id too.
  event.turn_id = options_.run_id;
  event.item_id = std::string(item_id);
  event.message = std::string(message);
  event.card = json::Raw(std::move(*text));
  options_.events->PublishEvent(event);
}

Result<ProjectListOutput> Server::ListProjects(const Context& ctx, ProjectListInput in) const {
  PLUVO_TRY(Authorize(ctx));
  Result<sp::ProjectMetadataPage> page = options_.store->ListProjectMetadata(ctx, in);
  // An Error converts to a failed Result, so the caller sees only the mapped text.
  if (!page.ok()) return ToolError(page.error());
  return std::move(page).value();
}

Result<ProjectSummary> Server::GetProject(const Context& ctx, ProjectGetInput in) const {
  PLUVO_TRY(Authorize(ctx));
  Result<ProjectSummary> got = options_.store->GetProjectMetadata(ctx, in.project_id);
  if (!got.ok()) return ToolError(got.error());
  return got;
}

Result<ProjectMutationOutput> Server::CreateProject(const Context& ctx,
                                                    ProjectCreateInput in) const {
  PLUVO_TRY(Authorize(ctx));
  // Checked on the agent's raw id, since the derived one is a prefix and a hash whatever the input
  // was.
  if (!domain::ValidCatalogID(in.operation_id)) return Error(std::string(kInvalidOperation));
  const std::string operation = DerivedOperationID(options_.session_id, "create", in.operation_id);
  // The run may have ended while the call waited; nothing is written for an ended run.
  PLUVO_TRY(Authorize(ctx));
  Result<ProjectMutationOutput> out = options_.store->CreateProjectMetadata(
      ctx, {.name = in.name, .description = in.description, .operation_id = operation});
  if (!out.ok()) return ToolError(out.error());
  // The agent gets back the id it sent, not the derived one, and can repeat the call with it.
  out->operation_id = in.operation_id;
  // A replay's write was shown when it was made.
  if (!out->replayed) PublishCard(operation, "项目已创建", out->project);
  return out;
}

// The kind "update" keeps an operationId already used for a create from matching that create in
// the store. The expected version is handed to the store, and a change it reports comes back as
// project_conflict.
Result<ProjectMutationOutput> Server::UpdateProject(const Context& ctx,
                                                    ProjectUpdateInput in) const {
  PLUVO_TRY(Authorize(ctx));
  if (!domain::ValidCatalogID(in.operation_id)) return Error(std::string(kInvalidOperation));
  const std::string operation = DerivedOperationID(options_.session_id, "update", in.operation_id);
  Result<ProjectMutationOutput> out =
      options_.store->UpdateProjectMetadata(ctx, {.project_id = in.project_id,
                                                  .expected_version = in.expected_version,
                                                  .name = in.name,
                                                  .description = in.description,
                                                  .operation_id = operation});
  if (!out.ok()) return ToolError(out.error());
  out->operation_id = in.operation_id;
  // The derived id also names the card's item, so the card is tied to this one write.
  if (!out->replayed) PublishCard(operation, "项目信息已更新", out->project);
  return out;
}

// The options move into a const Server that the family shares, so they stay fixed for the server's
// whole life.
Result<std::shared_ptr<mcp::sdk::Server>> NewServer(Options options, std::string transport) {
  auto family = std::make_shared<Family>(std::make_shared<const Server>(std::move(options)));
  return mcp::server::NewProjectManagementServer(family, {.transport = std::move(transport)});
}

}  // namespace pluvo::mcpservers::projectmanagement
