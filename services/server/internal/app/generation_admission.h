// GenerationAdmission: every generation request first takes a workspace admission from the
// runtime manager, which refuses while it closes, while the runtime directory is being
// switched or while a switch is being checked. The refusals become classified generation
// errors, so the HTTP layer answers them with their own status.
//
//   auto admission = std::make_shared<GenerationAdmission>(
//       [manager](const Context& ctx) { return manager->BeginWorkspaceAdmission(ctx); });
//   PLUVO_ASSIGN_OR_RETURN(WorkspaceLease lease, admission->BeginWorkspaceAdmission(ctx));
//   lease();
#pragma once

#include <functional>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/generation/core/collaborators.h"

namespace pluvo::app {

// The kind word a refusal of the runtime manager carries as a generation error: "timeout"
// for an ended context, "conflict" while the runtime is busy or its workspace cannot
// change, "unavailable" while it is unavailable, "internal" otherwise.
[[nodiscard]] Error ClassifyGenerationAdmission(const Error& refusal);

class GenerationAdmission final : public service::generation::core::WorkspaceAdmission {
 public:
  using Begin = std::function<Result<service::generation::core::WorkspaceLease>(const Context&)>;
  explicit GenerationAdmission(Begin begin) : begin_(std::move(begin)) {}

  Result<service::generation::core::WorkspaceLease> BeginWorkspaceAdmission(
      const Context& ctx) override;

 private:
  Begin begin_;
};

}  // namespace pluvo::app
