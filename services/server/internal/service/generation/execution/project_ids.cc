// The project a task writes into, the guard over it, and the answer to a queued request.
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::execution {

// Without a guard installed every write passes. A task id that has no row passes too, as there is
// no project to ask about, while a failed read comes back to the caller as an error.
Error GenerationCoordinator::RequireTaskWrite(std::string_view task_id) const {
  if (!project_write_guard_) return Error();
  if (!store_) return Errorf("generation task service is nil");
  PLUVO_ASSIGN_OR_RETURN(auto current, store_->Get(task_id));
  if (!current.second) return Error();
  // The guard gets a background context that carries at most this coordinator's account, so no
  // deadline or cancellation of a request reaches it.
  const Context ctx = account_id_.empty() ? Context::Background()
                                          : domain::WithAccount(Context::Background(), account_id_);
  return project_write_guard_(ctx, ProjectIDForTask(current.first));
}

std::string GenerationCoordinator::ProjectIDForTask(const GenerationTaskRecord& task) const {
  std::string project = domain::CleanProjectID(task.project_id);
  if (!project.empty()) return project;
  return ProjectIDForConversation(task.conversation_id);
}

// An empty result covers a coordinator without a store, a failed read and an unknown conversation
// alike, so callers cannot tell these apart.
std::string GenerationCoordinator::ProjectIDForConversation(
    std::string_view conversation_id) const {
  if (!store_) return "";
  auto conversation =
      store_->GetConversation(Context::Background(), strings::TrimSpaceCopy(conversation_id));
  if (!conversation.ok() || !conversation->has_value()) return "";
  return scope::GenerationProjectIDFromScopeID((*conversation)->scope_id);
}

domain::generationrecords::GenerationMessageResponse QueuedResponse(std::string_view task_id,
                                                                    std::string_view /*kind*/) {
  domain::generationrecords::GenerationMessageResponse response;
  // A task id that is given comes back unchanged; only an empty one is replaced by a fresh random
  // id.
  response.id = task_id.empty() ? platform::id::MustRandomID("generation") : std::string(task_id);
  response.role = "assistant";
  response.status = "queued";
  response.message = "生成请求已进入队列，等待可用执行名额。";
  return response;
}

}  // namespace pluvo::service::generation::execution
