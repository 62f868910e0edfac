// RunDecisionGuard: how a decision on an approval that belongs to an agent run checks the
// run. The agent application installs it once it exists; the callback runs while the run
// cannot change state, with the run's status ("running", "failed", "cancelled",
// "completed" or "") and whether the run was found.
#pragma once

#include <functional>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"

namespace pluvo::service::approvals {

class RunDecisionGuard {
 public:
  using Callback = std::function<Error(std::string_view status, bool found)>;
  virtual ~RunDecisionGuard() = default;
  // Returns the callback's error, or the guard's own failure.
  [[nodiscard]] virtual Error WithRunStatus(const Context& ctx, std::string_view session_id,
                                            std::string_view run_id,
                                            const Callback& callback) const = 0;
};

}  // namespace pluvo::service::approvals
