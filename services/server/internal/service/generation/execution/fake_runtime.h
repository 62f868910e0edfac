// A runtime whose Start and Close return what the test sets and count their calls.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "services/server/internal/service/generation/execution/execution_runtime.h"

namespace pluvo::service::generation::execution::testing {

class FakeRuntime : public ExecutionRuntime {
 public:
  void SetInputResolver(InputResolver resolver) override {
    std::lock_guard<std::mutex> lock(mu);
    resolver_set = true;
    input_resolver = std::move(resolver);
  }
  Error Start(const Context&) override {
    ++starts;
    return start_err;
  }
  Error Close(const Context&) override {
    ++closes;
    return Error();
  }
  std::pair<bool, Error> AnyBusy(const Context&) override { return {busy.load(), Error()}; }
  std::optional<pluvo::generation::ModelRoute> FindRoute(
      const std::string& route_id) const override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = routes.find(route_id);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }

  Error start_err;
  std::atomic<int> starts = 0;
  std::atomic<int> closes = 0;
  std::atomic<bool> busy = false;
  mutable std::mutex mu;
  std::map<std::string, pluvo::generation::ModelRoute> routes;
  bool resolver_set = false;
  InputResolver input_resolver;
};

}  // namespace pluvo::service::generation::execution::testing
