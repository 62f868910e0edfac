// The synchronous provider the registry hands out for one route: every call is admitted,
// re-binds and re-checks the route before and after it waits for a queue slot, passes the
// route's start gate, gets the caller's execution timeout as a deadline and only then
// reaches a fresh provider of the plug-in. Internal to the registry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "packages/base/result.h"
#include "packages/generationengine/providers.h"

namespace pluvo::generationengine::runtime {
class Registry;
}

namespace pluvo::generationengine::runtime::internal {

// Runs a release exactly when the scope ends.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
  ~ReleaseOnExit() {
    if (release_) release_();
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  std::function<void()> release_;
};

class RegisteredProvider final : public Provider {
 public:
  RegisteredProvider(Registry* registry, std::string route_id, std::string name)
      : registry_(registry), route_id_(std::move(route_id)), name_(std::move(name)) {}

  Result<Response> Generate(const Context& ctx, const Request& request) override;
  Result<Response> Get(const Context& ctx, const std::string& id) override;
  std::string Name() const override { return name_; }

 private:
  // A new provider of the bound plug-in for one call.
  template <typename Binding>
  static Result<std::shared_ptr<Provider>> FreshProvider(const Context& ctx,
                                                         const Binding& binding) {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Provider> provider,
                           binding.plugin->create(ctx, binding.route.Clone()));
    if (!provider) return Error("generation plugin returned a nil provider");
    return provider;
  }

  Registry* registry_;
  std::string route_id_;
  std::string name_;
};

}  // namespace pluvo::generationengine::runtime::internal
