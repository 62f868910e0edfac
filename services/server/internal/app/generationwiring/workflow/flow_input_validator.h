// The check of the media a user gave as a flow run's inputs: each item of a non-text input
// must be a media library asset of the run's project (or of none), a reference asset of the
// run's project, or an outside http(s) URL, and of the input's kind when its kind is known.
// Checked library items are rewritten to the library's asset id and URL.
//
//   std::shared_ptr<FlowInputValidator> check = NewWorkflowInputValidator(media, project_assets);
//   PLUVO_TRY(check->ValidateFlowInputs(ctx, "p1", contract, inputs));
#pragma once

#include <memory>

#include "services/server/internal/app/generationwiring/workflow/generation_ports.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"

namespace pluvo::app::generationwiring::workflow {

using service::workflow::FlowInput;
using service::workflow::FlowInputValidator;
using service::workflow::FlowPublicContract;
using service::workflow::FlowRunInputs;
using service::workflow::FlowRunInputValue;
using service::workflow::FlowValueItem;

class FlowInputValidatorAdapter : public FlowInputValidator {
 public:
  FlowInputValidatorAdapter(std::shared_ptr<const WorkflowMediaAssets> media,
                            std::shared_ptr<const WorkflowProjectAssets> projects)
      : media_(std::move(media)), projects_(std::move(projects)) {}

  // The first refused item's message, naming the input by its label and the item by its
  // number from 1; read errors of the stores unchanged.
  [[nodiscard]] Error ValidateFlowInputs(const Context& ctx, std::string_view project_id,
                                         const FlowPublicContract& contract,
                                         FlowRunInputs& inputs) const override;

 private:
  [[nodiscard]] Error ValidateItem(const Context& ctx, std::string_view project_id,
                                   const FlowInput& input, size_t number,
                                   FlowValueItem& item) const;

  std::shared_ptr<const WorkflowMediaAssets> media_;
  std::shared_ptr<const WorkflowProjectAssets> projects_;
};

[[nodiscard]] std::shared_ptr<FlowInputValidator> NewWorkflowInputValidator(
    std::shared_ptr<const WorkflowMediaAssets> media,
    std::shared_ptr<const WorkflowProjectAssets> projects);

}  // namespace pluvo::app::generationwiring::workflow
