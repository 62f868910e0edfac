// DocumentToolScope of the agent application.
#include "services/server/internal/service/agentapp/document_tool_scope.h"

#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_internal.h"

namespace pluvo::service::agentapp {

Result<AgentDocumentToolScope> AgentApplication::DocumentToolScope(const Context& ctx,
                                                                   std::string_view project_id,
                                                                   std::string_view session_id,
                                                                   std::string_view run_id) {
  auto [status, err] = SessionStatus(ctx, project_id, session_id);
  if (err) return err;
  // The session's current status must name this very run, so a finished run, or an older one whose
  // session has moved on to another run, is refused. Both project ids are cleaned before
  // comparing, so two spellings that clean to the same id match.
  if (!status.running || status.run_id != run_id ||
      internal::CleanProject(status.project_id) != internal::CleanProject(project_id)) {
    return Errorf("active Agent run required");
  }
  if (!config_.run_plans) return Errorf("loading Coordinator Run plan: run %s not found", run_id);
  PLUVO_ASSIGN_OR_RETURN(engine::CoordinatorRunPlan plan, config_.run_plans->Load(run_id));
  // The plan is loaded by run id alone, so its own session and project are checked before anything
  // from it is handed out.
  if (plan.request.session_id != session_id ||
      internal::CleanProject(plan.request.project_id) != internal::CleanProject(project_id)) {
    return Errorf("Agent run scope mismatch");
  }
  AgentDocumentToolScope scope{.target = plan.request.target,
                               .selection_text = plan.request.selection_text};
  // Without a document in the plan, document_id keeps its default, while the target and selected
  // text are still returned.
  if (plan.request.document) scope.document_id = plan.request.document->id;
  return scope;
}

}  // namespace pluvo::service::agentapp
