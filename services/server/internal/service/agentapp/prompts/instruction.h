// The system instruction of an agent run: "global.md" for the account-wide agent or
// "project.md" for a project's agent, compiled into the executable, as the run's first
// developer segment.
//
//   PLUVO_ASSIGN_OR_RETURN(pluvo::agent::PromptSegment system,
//                          prompts::Load(ctx, /*project_scope=*/true, 0));
#pragma once

#include <cstdint>

#include "packages/agent/prompt_plan.h"
#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::agentapp::prompts {

inline constexpr int64_t kDefaultInstructionBudget = 131'072;

// budget 0 means kDefaultInstructionBudget; a longer text, or a negative budget, fails.
[[nodiscard]] Result<pluvo::agent::PromptSegment> Load(const Context& ctx, bool project_scope,
                                                       int64_t budget);

}  // namespace pluvo::service::agentapp::prompts
