// The access rules every write of the service passes: the project write rule (the project,
// the project of the scope, the stored scope of the conversation), the task write rule, and
// the workspace admission.
#include <utility>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;

namespace {

Error ProjectRefusal(const GenerationService::ProjectWriteGuard& guard, const Context& ctx,
                     std::string_view project_id) {
  Error err = guard(ctx, project_id);
  if (!err) return Error();
  // A signed-in account cannot see another account's project: it is missing, not refused.
  if (!domain::AccountID(ctx).empty() && repository::IsRecordNotFound(err)) {
    return dg::WrapError(dg::kErrorKindNotFound,
                         Errorf("project %q not found", std::string(project_id)));
  }
  return dg::WrapError(dg::kErrorKindDenied, err);
}

Error GuardRefusal(const GenerationService::ProjectWriteGuard& guard, const Context& ctx,
                   std::string_view project_id, std::string_view scope_id) {
  PLUVO_TRY(ProjectRefusal(guard, ctx, project_id));
  return ProjectRefusal(guard, ctx, scope::GenerationProjectIDFromScopeID(scope_id));
}

}  // namespace

Error GenerationService::RequireProjectWrite(std::string_view project_id, std::string_view scope_id,
                                             std::string_view conversation_id) const {
  const ProjectWriteGuard& guard = fields_->project_write_guard;
  if (!guard) return Error();
  // The view's account is the caller's: the guard sees the projects that account sees.
  const Context ctx = AccountMode() ? domain::WithAccount(Context::Background(), account_id())
                                    : Context::Background();
  PLUVO_TRY(GuardRefusal(guard, ctx, project_id, scope_id));
  if (conversation_id.empty()) return Error();
  if (!fields_->generation_tasks) return Errorf("generation task service is nil");
  PLUVO_ASSIGN_OR_RETURN(std::optional<tasks::GenerationConversationRecord> conversation,
                         fields_->generation_tasks->GetConversation(ctx, conversation_id));
  if (!conversation) return Error();
  // A conversation keeps the scope it was created in, whatever the request claims now.
  return GuardRefusal(guard, ctx, "", conversation->scope_id);
}

Error GenerationService::RequireScopeVisible(std::string_view scope_id) const {
  const ProjectWriteGuard& guard = fields_->project_write_guard;
  const std::string project_id = scope::GenerationProjectIDFromScopeID(scope_id);
  if (!guard || !AccountMode() || project_id.empty()) return Error();
  Error refused =
      ProjectRefusal(guard, domain::WithAccount(Context::Background(), account_id()), project_id);
  // Only whether the account sees the project counts here; a read-only one is read.
  if (dg::ErrorKindOf(refused) == dg::kErrorKindNotFound) return refused;
  return Error();
}

GenerationService::ProjectWriteGuard DocumentProjectWriteGuard(
    std::weak_ptr<const documents::Service> documents) {
  return
      [documents = std::move(documents)](const Context& ctx, std::string_view project_id) -> Error {
        std::shared_ptr<const documents::Service> held = documents.lock();
        if (!held) return Error("document service is unavailable", ErrorKind::kUnavailable);
        const std::string account = domain::AccountID(ctx);
        if (account.empty()) return held->RequireGenerationWritable(ctx, project_id);
        return held->ForAccount(account)->RequireGenerationWritable(ctx, project_id);
      };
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
