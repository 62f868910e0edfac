// What the coordinator needs of the plug-in runtime: its lifecycle, admission of a route into
// its queue group, the durable executions it submits, reads and cancels, whether any
// execution is busy, and the routes its registry holds. The application hands in the
// runtime facade; tests hand in a fake whose calls they can gate.
//
//   coordinator.Install(runtime, open_err, resolve_inputs);
//   PLUVO_TRY(coordinator.Start(ctx));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/runtime/text_streams.h"
#include "packages/generationengine/tasks/task.h"

namespace pluvo::service::generation::execution {

// Turns the references of a request into what the route's provider can read, before the
// runtime hands the request on.
using InputResolver = std::function<Result<generationengine::Request>(
    const Context& ctx, const generationengine::ModelRoute& route,
    const generationengine::Request& request)>;

// One admitted unit of work: later calls under ctx take no second admission; release gives
// it back (only its first call acts).
struct RuntimeAdmission {
  Context ctx;
  std::function<void()> release;
};

class ExecutionRuntime {
 public:
  virtual ~ExecutionRuntime() = default;
  // Before Start; an empty resolver hands requests on unchanged.
  virtual void SetInputResolver(InputResolver resolver) = 0;
  virtual Error Start(const Context& ctx) = 0;
  virtual Error Close(const Context& ctx) = 0;
  // (busy, error): busy when any execution holds work.
  virtual std::pair<bool, Error> AnyBusy(const Context& ctx) = 0;
  virtual std::optional<generationengine::ModelRoute> FindRoute(
      const std::string& route_id) const = 0;

  // Nothing is held when admission fails.
  virtual Result<RuntimeAdmission> Admit(const Context& ctx, const std::string& route_id) = 0;
  // Persists and starts a durable execution under that id.
  virtual Result<generationengine::tasks::Task> Submit(
      const Context& ctx, const std::string& execution_id,
      const generationengine::Request& request) = 0;
  // pluvo::generationengine::tasks::ErrTaskNotFound() when the runtime holds no such execution.
  virtual Result<generationengine::tasks::Task> Execution(const Context& ctx,
                                                          const std::string& execution_id) = 0;
  virtual Result<generationengine::tasks::Task> Cancel(const Context& ctx,
                                                       const std::string& execution_id) = 0;
  // The user's word that the provider's task ended: releases the execution's slot.
  virtual Result<generationengine::tasks::Task> ConfirmRemoteEnded(
      const Context& ctx, const std::string& execution_id) = 0;
  // Whether the registry still holds the plug-in.
  virtual bool HasPlugin(const std::string& plugin_id) const = 0;
  // Whether a missing execution is really missing: a runtime that is not set up or not
  // started yet answers every read with "not found".
  virtual bool ExecutionsReadable() const = 0;

  // Synchronous runs and text streams; a runtime that offers neither answers as one
  // without plug-ins. The provider serves the route with its reference inputs resolved.
  virtual Result<std::shared_ptr<generationengine::Provider>> Provider(
      const Context& ctx, const std::string& route_id) {
    (void)ctx;
    (void)route_id;
    return Errorf("generation plugins are not installed");
  }
  // Refuses a request that cannot be sent to its route; nothing is sent.
  virtual Error Preflight(const Context& ctx, const generationengine::Request& request) {
    (void)ctx;
    (void)request;
    return Error();
  }
  virtual bool SupportsTextStream(const std::string& route_id) const {
    (void)route_id;
    return false;
  }
  // Admits the route for the call and hands the consumer every piece received.
  virtual Error StreamText(const Context& ctx,
                           const generationengine::runtime::TextStreamConsumer& consumer,
                           const generationengine::Request& request) {
    (void)ctx;
    (void)consumer;
    (void)request;
    return Errorf("generation plugins are not installed");
  }
};

}  // namespace pluvo::service::generation::execution
