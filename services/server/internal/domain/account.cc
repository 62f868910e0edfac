/*
 * Keeps an account id, an agent run and a generation execution as typed values in a Context and
 * reads them back. Each writer returns a derived context, so the binding is seen only where that
 * result is passed on. The two struct readers share one lookup that reports absence as nullopt,
 * while the id reader reports it as an empty string.
 */
#include "services/server/internal/domain/account.h"

namespace pluvo::domain {
namespace {

// Private keys: only this file can write or read these values.
const ContextKey<std::string> account_key;
const ContextKey<AccountAgentRun> agent_run_key;
const ContextKey<AccountGenerationExecution> generation_execution_key;

// Returns a copy, so the result does not depend on how long ctx lives.
template <typename T>
std::optional<T> Lookup(const Context& ctx, const ContextKey<T>& key) {
  const T* v = ctx.Value(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

}  // namespace

Context WithAccount(const Context& ctx, std::string_view account_id) {
  return WithValue(ctx, account_key, std::string(account_id));
}

std::string AccountID(const Context& ctx) {
  const std::string* id = ctx.Value(account_key);
  // An account stored as "" cannot be told apart from none.
  return id != nullptr ? *id : std::string();
}

Context WithAccountAgentRun(const Context& ctx, AccountAgentRun run) {
  return WithValue(ctx, agent_run_key, std::move(run));
}

std::optional<AccountAgentRun> AccountAgentRunFrom(const Context& ctx) {
  return Lookup(ctx, agent_run_key);
}

Context WithAccountGenerationExecution(const Context& ctx, AccountGenerationExecution execution) {
  return WithValue(ctx, generation_execution_key, std::move(execution));
}

std::optional<AccountGenerationExecution> AccountGenerationExecutionFrom(const Context& ctx) {
  return Lookup(ctx, generation_execution_key);
}

}  // namespace pluvo::domain
