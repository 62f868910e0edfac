// The author-time checks a flow passes before it is saved into a pack; failures are
// user-facing and name the offending node.
//
//   if (Error err = ValidateFlowForSave(definition)) { /* show err under the flow's name */ }
#pragma once

#include "packages/base/error.h"
#include "services/server/internal/service/workflow/flow_definition.h"

namespace pluvo::service::workflow {

// The definition rules, then: at least one stage and one output, valid uploaded constants,
// every node feeding an output, valid text constants, and connected node references.
[[nodiscard]] Error ValidateFlowForSave(const FlowDefinition& definition);

}  // namespace pluvo::service::workflow
