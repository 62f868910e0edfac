// The agent's billing capture over the online account: a run's model requests are billed to
// the billing source the account chose, pinned to the operation "agent:" + the run id.
//
//   options.capture_billing = AgentBillingCapture(runtime_module->AccountCredentialSource);
//   PLUVO_TRY(options.capture_billing(ctx, "run-1"));   // pins "agent:run-1"
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/service/generation/core/collaborators.h"

namespace pluvo::app {

inline constexpr std::string_view kAgentBillingOperationPrefix = "agent:";

// Calls the source's CaptureBillingSource when it offers one and returns its error; without a
// source, or with one that cannot capture, a capture does nothing and succeeds.
[[nodiscard]] std::function<Error(const Context&, std::string_view run_id)> AgentBillingCapture(
    std::shared_ptr<service::generation::core::QuorvelCredentialSource> source);

}  // namespace pluvo::app
