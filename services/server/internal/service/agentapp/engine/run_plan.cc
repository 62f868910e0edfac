/*
 * Keeps run plans in a map under a shared mutex, keyed by trimmed run id. Register validates and
 * copies before it locks, and Load hands out copies, so callers never hold a reference into the
 * map. BindRunContext sets run_context, which Delete and Clear later read to decide whether the
 * registry still has to release the run's files. Both take plans out under the lock, so a given
 * entry is removed, and released, by one caller only.
 */
#include "services/server/internal/service/agentapp/engine/run_plan.h"

#include <mutex>
#include <utility>
#include <vector>

#include "packages/agent/capability.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::service::agentapp::engine {
namespace {

// Every lookup goes through this, so " r1 " and "r1" name the same plan.
std::string Key(std::string_view run_id) { return std::string(strings::TrimSpace(run_id)); }

}  // namespace

CoordinatorRunPlan CoordinatorRunPlan::Clone() const {
  CoordinatorRunPlan copy;
  copy.authorize = authorize;
  copy.bind_context = bind_context;
  copy.release_files = release_files;
  copy.run_context = run_context;
  copy.request = request;
  copy.capabilities = capabilities.Clone();
  copy.display_prompt = display_prompt;
  copy.display_metadata = agentcontracts::CloneCoordinatorDisplayMetadata(display_metadata);
  return copy;
}

Error CoordinatorRunPlanRegistry::Register(const CoordinatorRunPlan& plan) {
  const std::string key = Key(plan.request.run_id);
  if (key.empty() || strings::TrimSpace(plan.request.session_id).empty()) {
    return Error("registering Coordinator Run plan: session and run ids are required");
  }
  // Validation needs no shared state, so it runs before the lock and a refused plan leaves the map
  // untouched.
  Result<std::vector<pluvo::agent::Capability>> catalog =
      pluvo::agent::NewCapabilityCatalog(plan.capabilities.capabilities);
  if (!catalog.ok()) return Errorf("registering Coordinator Run plan: %w", catalog.error());
  if (Error err = ValidateCapabilityMCPEnvironment(*catalog, plan.capabilities.mcp_servers,
                                                   plan.capabilities.environment)) {
    return Errorf("registering Coordinator Run plan: %w", err);
  }
  CoordinatorRunPlan copy = plan.Clone();
  // Replaces the caller's capabilities with the normalised catalog, so Load returns trimmed ids
  // and names.
  copy.capabilities.capabilities = std::move(catalog).value();
  std::unique_lock lock(mu_);
  if (plans_.contains(key)) {
    return Errorf("registering Coordinator Run plan: run %s already exists", key);
  }
  plans_.emplace(key, std::move(copy));
  return Error();
}

Error CoordinatorRunPlanRegistry::BindRunContext(const std::optional<Context>& ctx,
                                                 std::string_view run_id) {
  std::unique_lock lock(mu_);
  auto it = plans_.find(Key(run_id));
  if (!ctx.has_value() || it == plans_.end()) {
    return Error("binding run context: run unavailable");
  }
  it->second.run_context = *ctx;
  return Error();
}

Result<CoordinatorRunPlan> CoordinatorRunPlanRegistry::Load(std::string_view run_id) const {
  const std::string key = Key(run_id);
  CoordinatorRunPlan stored;
  {
    std::shared_lock lock(mu_);
    auto it = plans_.find(key);
    if (it == plans_.end()) {
      return Errorf("loading Coordinator Run plan: run %s not found", key);
    }
    // A plain copy under the shared lock; Clone, with its JSON round trip for the metadata, runs
    // after other threads can proceed.
    stored = it->second;
  }
  return stored.Clone();
}

void CoordinatorRunPlanRegistry::Delete(std::string_view run_id) {
  std::optional<CoordinatorRunPlan> removed;
  {
    std::unique_lock lock(mu_);
    // Extracting moves the plan out whole, so a second Delete finds nothing and returns.
    auto node = plans_.extract(Key(run_id));
    if (node.empty()) return;
    removed = std::move(node.mapped());
  }
  if (!removed->run_context.has_value() && removed->release_files) removed->release_files();
}

void CoordinatorRunPlanRegistry::Clear() {
  std::map<std::string, CoordinatorRunPlan, std::less<>> old;
  {
    std::unique_lock lock(mu_);
    // Swapping empties the registry in one step; plans registered from here on are not part of
    // this clearing.
    old.swap(plans_);
  }
  for (auto& [key, plan] : old) {
    if (!plan.run_context.has_value() && plan.release_files) plan.release_files();
  }
}

}  // namespace pluvo::service::agentapp::engine
