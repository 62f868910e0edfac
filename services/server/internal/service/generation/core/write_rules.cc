// The access rules every write of the service passes: the project write rule (the project,
// the project of the scope, the stored scope of the conversation), the task write rule, and
// the workspace admission.
#include <utility>

#include "services/server/internal/domain/generation/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generation;

namespace {

Error GuardRefusal(const GenerationService::ProjectWriteGuard& guard, std::string_view project_id,
                   std::string_view scope_id) {
  if (Error err = guard(project_id)) return dg::WrapError(dg::kErrorKindDenied, err);
  const std::string scope_project = scope::GenerationProjectIDFromScopeID(scope_id);
  if (Error err = guard(scope_project)) return dg::WrapError(dg::kErrorKindDenied, err);
  return Error();
}

}  // namespace

Error GenerationService::RequireProjectWrite(std::string_view project_id, std::string_view scope_id,
                                             std::string_view conversation_id) const {
  const ProjectWriteGuard& guard = fields_->project_write_guard;
  if (!guard) return Error();
  PLUVO_TRY(GuardRefusal(guard, project_id, scope_id));
  if (conversation_id.empty()) return Error();
  if (!fields_->generation_tasks) return Errorf("generation task service is nil");
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<tasks::GenerationConversationRecord> conversation,
      fields_->generation_tasks->GetConversation(Context::Background(), conversation_id));
  if (!conversation) return Error();
  // A conversation keeps the scope it was created in, whatever the request claims now.
  return GuardRefusal(guard, "", conversation->scope_id);
}

Error GenerationService::RequireTaskWrite(std::string_view task_id) const {
  if (!fields_->project_write_guard) return Error();
  if (!fields_->generation_tasks) return Errorf("generation task service is nil");
  PLUVO_ASSIGN_OR_RETURN(auto found, fields_->generation_tasks->Get(task_id));
  if (!found.second) return Error();
  return RequireProjectWrite(found.first.project_id, "", found.first.conversation_id);
}

Result<WorkspaceLease> GenerationService::BeginWorkspaceAdmission(const Context& ctx) const {
  if (!fields_->workspace_admission) return WorkspaceLease([] {});
  return fields_->workspace_admission->BeginWorkspaceAdmission(ctx);
}

Error GenerationService::ConfirmPluginRemoteEnded(const Context& ctx,
                                                  std::string_view task_id) const {
  PLUVO_TRY(RequireTaskWrite(task_id));
  return fields_->execution.ConfirmPluginRemoteEnded(ctx, task_id);
}

std::pair<bool, Error> GenerationService::WorkspaceBusy(const Context& ctx) const {
  return fields_->execution.WorkspaceBusy(ctx);
}

}  // namespace pluvo::service::generation::core
