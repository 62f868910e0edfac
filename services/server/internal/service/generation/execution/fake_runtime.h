// A runtime whose answers the test sets: Start and Close return what is set and count their
// calls; Admit, Submit, Execution and Cancel keep executions in a table and record what they
// were asked, and a test can make Submit fail with or without the execution being held.
// ConfirmRemoteEnded releases an execution's slot; plug-ins count as known unless removed.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/generationengine/tasks/task.h"
#include "services/server/internal/service/generation/execution/execution_runtime.h"

namespace pluvo::service::generation::execution::testing {

class FakeRuntime : public ExecutionRuntime {
 public:
  using Task = generationengine::tasks::Task;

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
  std::optional<generationengine::ModelRoute> FindRoute(
      const std::string& route_id) const override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = routes.find(route_id);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }

  Result<RuntimeAdmission> Admit(const Context& ctx, const std::string& route_id) override {
    std::lock_guard<std::mutex> lock(mu);
    if (admit_err) return admit_err;
    admitted.push_back(route_id);
    return RuntimeAdmission{admitted_ctx.value_or(ctx), [this] { ++releases; }};
  }
  // Stores a queued execution holding its slot, unless submit_err is set; keep_on_failure
  // stores it all the same (a submission whose answer was lost).
  Result<Task> Submit(const Context& ctx, const std::string& execution_id,
                      const generationengine::Request& request) override {
    std::function<void(const Context&, const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      submitted.push_back(execution_id);
      requests.push_back(request);
      hook = on_submit;
    }
    if (hook) hook(ctx, execution_id);
    std::lock_guard<std::mutex> lock(mu);
    Task task;
    task.id = execution_id;
    task.ref.route_id = request.route_id;
    task.status = "queued";
    task.slot_held = true;
    if (!submit_err || keep_on_failure) executions[execution_id] = task;
    if (submit_err) return submit_err;
    return task;
  }
  Result<Task> Execution(const Context&, const std::string& execution_id) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = executions.find(execution_id);
    if (it == executions.end()) return generationengine::tasks::ErrTaskNotFound();
    return it->second;
  }
  Result<Task> Cancel(const Context&, const std::string& execution_id) override {
    std::lock_guard<std::mutex> lock(mu);
    cancelled.push_back(execution_id);
    auto it = executions.find(execution_id);
    if (it == executions.end()) return generationengine::tasks::ErrTaskNotFound();
    it->second.status = "canceled";
    return it->second;
  }

  Result<Task> ConfirmRemoteEnded(const Context&, const std::string& execution_id) override {
    std::lock_guard<std::mutex> lock(mu);
    confirmed.push_back(execution_id);
    auto it = executions.find(execution_id);
    if (it == executions.end()) return generationengine::tasks::ErrTaskNotFound();
    it->second.slot_held = false;
    return it->second;
  }
  bool HasPlugin(const std::string& plugin_id) const override {
    std::lock_guard<std::mutex> lock(mu);
    return !removed_plugins.contains(plugin_id);
  }
  bool ExecutionsReadable() const override { return readable.load(); }

  Error start_err;
  std::atomic<bool> readable = true;
  std::atomic<int> starts = 0;
  std::atomic<int> closes = 0;
  std::atomic<bool> busy = false;
  std::atomic<int> releases = 0;
  mutable std::mutex mu;
  std::map<std::string, generationengine::ModelRoute> routes;
  bool resolver_set = false;
  InputResolver input_resolver;
  // Under mu.
  Error admit_err;
  // When set, the context admissions hand their runs instead of the caller's.
  std::optional<Context> admitted_ctx;
  Error submit_err;
  bool keep_on_failure = false;
  std::function<void(const Context&, const std::string&)> on_submit;  // runs without mu
  std::map<std::string, Task> executions;
  std::vector<std::string> admitted;
  std::vector<std::string> submitted;
  std::vector<generationengine::Request> requests;
  std::vector<std::string> cancelled;
  std::vector<std::string> confirmed;
  std::set<std::string> removed_plugins;
};

}  // namespace pluvo::service::generation::execution::testing
