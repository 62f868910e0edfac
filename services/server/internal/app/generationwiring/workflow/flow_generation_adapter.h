// Submitting a flow stage's generation: the request goes in as an agent generation message
// in the project's conversation of its kind ("<project>-<kind>", created once with the
// project's name and the kind's label as title), and answers the new task's id.
//
//   std::shared_ptr<FlowGenerationSubmitter> submit =
//       NewWorkflowSubmitter(generation_service, task_store, projects);
//   PLUVO_ASSIGN_OR_RETURN(std::string task_id, submit->SubmitFlowGeneration(ctx, request));
#pragma once

#include <memory>

#include "services/server/internal/app/generationwiring/workflow/generation_ports.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"

namespace pluvo::app::generationwiring::workflow {

using service::workflow::FlowGenerationRequest;
using service::workflow::FlowGenerationSubmitter;
using service::workflow::FlowValueItem;

class FlowGenerationAdapter : public FlowGenerationSubmitter {
 public:
  FlowGenerationAdapter(std::shared_ptr<const WorkflowGenerationService> service,
                        std::shared_ptr<const WorkflowTaskStore> tasks,
                        std::shared_ptr<const WorkflowProjects> projects)
      : service_(std::move(service)), tasks_(std::move(tasks)), projects_(std::move(projects)) {}

  // The submission's error unchanged; a conversation that could not be made does not stop
  // the submission.
  [[nodiscard]] Result<std::string> SubmitFlowGeneration(
      const Context& ctx, const FlowGenerationRequest& request) const override;

 private:
  void EnsureConversation(const Context& ctx, const std::string& conversation_id,
                          const FlowGenerationRequest& request) const;

  std::shared_ptr<const WorkflowGenerationService> service_;
  std::shared_ptr<const WorkflowTaskStore> tasks_;
  std::shared_ptr<const WorkflowProjects> projects_;
};

[[nodiscard]] std::shared_ptr<FlowGenerationSubmitter> NewWorkflowSubmitter(
    std::shared_ptr<const WorkflowGenerationService> service,
    std::shared_ptr<const WorkflowTaskStore> tasks,
    std::shared_ptr<const WorkflowProjects> projects);

}  // namespace pluvo::app::generationwiring::workflow
