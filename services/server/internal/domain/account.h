// The account a request acts for, carried by its context. The web-account middleware is
// the one writer; in the desktop target nothing is stored and every reader sees "".
// Two more bindings travel the same way for code that calls the online service on the
// account's behalf: the agent run and the generation execution being served.
//
//   Context ctx = domain::WithAccount(request_ctx, account_id);
//   std::string owner = domain::AccountID(ctx);                      // "" when none
//   ctx = domain::WithAccountAgentRun(ctx, {session_id, run_id});
//   if (auto run = domain::AccountAgentRunFrom(ctx)) { ... run->run_id ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"

namespace pluvo::domain {

struct AccountAgentRun {
  std::string session_id;
  std::string run_id;
};

struct AccountGenerationExecution {
  std::string task_id;
  std::string execution_id;
  std::string project_id;
};

[[nodiscard]] Context WithAccount(const Context& ctx, std::string_view account_id);
// The account id of ctx, or "" when it carries none.
[[nodiscard]] std::string AccountID(const Context& ctx);

[[nodiscard]] Context WithAccountAgentRun(const Context& ctx, AccountAgentRun run);
[[nodiscard]] std::optional<AccountAgentRun> AccountAgentRunFrom(const Context& ctx);

[[nodiscard]] Context WithAccountGenerationExecution(const Context& ctx,
                                                     AccountGenerationExecution execution);
[[nodiscard]] std::optional<AccountGenerationExecution> AccountGenerationExecutionFrom(
    const Context& ctx);

}  // namespace pluvo::domain
