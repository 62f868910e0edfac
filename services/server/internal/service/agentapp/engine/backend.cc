/*
 * Checks an engine descriptor, picks the descriptor for an engine id and joins the engines into
 * one router. Building starts with the primary, then validates and builds the existing ones, and
 * stops at the first error, so a router holds either all of its engines or does not come into
 * being.
 */
#include "services/server/internal/service/agentapp/engine/backend.h"

#include <utility>

namespace pluvo::service::agentapp::engine {
namespace {

// Runs each request on the engine of its session's binding when that engine is one of the
// existing ones, else on the primary. Immutable after construction, so runs on many
// threads at once need no lock.
class BackendRouter final : public pluvo::agent::Engine {
 public:
  BackendRouter(std::shared_ptr<pluvo::agent::Engine> primary,
                std::map<std::string, std::shared_ptr<pluvo::agent::Engine>> existing)
      : primary_(std::move(primary)), existing_(std::move(existing)) {}

  Result<pluvo::agent::RunResult> Run(const Context& ctx, pluvo::agent::RunRequest request,
                                      pluvo::agent::EventSink& sink) override {
    if (request.binding.has_value()) {
      auto it = existing_.find(request.binding->engine_id);
      // The lookup is finished before the request is moved, so the binding it reads is still
      // intact.
      if (it != existing_.end()) return it->second->Run(ctx, std::move(request), sink);
    }
    return primary_->Run(ctx, std::move(request), sink);
  }

 private:
  const std::shared_ptr<pluvo::agent::Engine> primary_;
  const std::map<std::string, std::shared_ptr<pluvo::agent::Engine>> existing_;
};

}  // namespace

Error Backend::Validate() const {
  // The hooks forget_session and start_ahead are optional and so are not asked for here.
  if (id.empty() || !new_engine || !new_session_preparer || !catalog || !run_options ||
      !checkpoint_model) {
    return Error("Agent engine backend is incomplete");
  }
  if (continuation.file_name.empty() || !continuation.validate_source) {
    return Error("Agent engine continuation policy is incomplete");
  }
  return Error();
}

// Returns a copy. On the fallback path that copy includes the whole existing map.
Backend Backend::ForEngine(std::string_view engine_id) const {
  auto it = existing.find(std::string(engine_id));
  return it != existing.end() ? it->second : *this;
}

Result<std::shared_ptr<pluvo::agent::Engine>> Backend::CreateEngine(
    const EngineDependencies& deps) const {
  // Calling an empty std::function would throw, so this one is checked even though full validation
  // is left to the callers.
  if (!new_engine) return Error("Agent engine backend is incomplete");
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<pluvo::agent::Engine> primary, new_engine(deps));
  std::map<std::string, std::shared_ptr<pluvo::agent::Engine>> engines;
  for (const auto& [key, backend] : existing) {
    // The router looks engines up by key, so a key must equal its backend's id. An entry under the
    // primary's id would take over the primary's runs.
    if (key != backend.id || key == id) return Error("invalid existing Agent backend");
    PLUVO_TRY(backend.Validate());
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<pluvo::agent::Engine> engine, backend.new_engine(deps));
    engines.emplace(key, std::move(engine));
  }
  return std::shared_ptr<pluvo::agent::Engine>(
      std::make_shared<BackendRouter>(std::move(primary), std::move(engines)));
}

}  // namespace pluvo::service::agentapp::engine
