// RuntimeAdapter: the plug-in runtime facade seen through the coordinator's narrow runtime
// interface, so the application can install the real runtime where tests install a fake.
//
//   auto runtime = std::make_shared<RuntimeAdapter>(std::move(facade));
//   coordinator.Install(runtime, open_err);
//   PLUVO_TRY(coordinator.Start(ctx));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generationengine/catalog.h"
#include "services/server/internal/service/generation/execution/execution_runtime.h"
#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generation::execution {

// Left open for derivation: a subclass can override one call, look at what passes, and forward to
// the base method for the real work, as the test's row checking runtime does with Submit.
class RuntimeAdapter : public ExecutionRuntime {
 public:
  // The facade is shared: the plug-in host and the settings routes keep using it too.
  explicit RuntimeAdapter(std::shared_ptr<generationplugins::Runtime> runtime);

  // The resolver also governs providers fetched directly from the facade, not just those reached
  // through this adapter.
  void SetInputResolver(InputResolver resolver) override;
  Error Start(const Context& ctx) override;
  // Closes the shared facade itself, so its other holders find it stopped as well.
  Error Close(const Context& ctx) override;
  std::pair<bool, Error> AnyBusy(const Context& ctx) override;
  std::optional<generationengine::ModelRoute> FindRoute(const std::string& route_id) const override;
  // The admission carries a release function that the caller has to run once the admitted work is
  // over or abandoned.
  Result<RuntimeAdmission> Admit(const Context& ctx, const std::string& route_id) override;
  Result<generationengine::tasks::Task> Submit(const Context& ctx, const std::string& execution_id,
                                               const generationengine::Request& request) override;
  // Also the way to learn the fate of a submission whose answer was lost: the coordinator asks
  // here after a failed Submit.
  Result<generationengine::tasks::Task> Execution(const Context& ctx,
                                                  const std::string& execution_id) override;
  // Success does not mean that the remote side has ended; the returned task's slot_held tells
  // whether it still counts as running.
  Result<generationengine::tasks::Task> Cancel(const Context& ctx,
                                               const std::string& execution_id) override;
  Result<generationengine::tasks::Task> ConfirmRemoteEnded(
      const Context& ctx, const std::string& execution_id) override;
  bool HasPlugin(const std::string& plugin_id) const override;
  bool ExecutionsReadable() const override;
  Result<std::shared_ptr<generationengine::Provider>> Provider(
      const Context& ctx, const std::string& route_id) override;
  Error Preflight(const Context& ctx, const generationengine::Request& request) override;
  bool SupportsTextStream(const std::string& route_id) const override;
  Error StreamText(const Context& ctx,
                   const generationengine::runtime::TextStreamConsumer& consumer,
                   const generationengine::Request& request) override;

  // Returns a reference to the member, valid only as long as the adapter; copy the pointer to keep
  // the facade longer.
  const std::shared_ptr<generationplugins::Runtime>& runtime() const { return runtime_; }

 private:
  // Const, so the facade is fixed for the adapter's lifetime and the pointer can be read without a
  // lock; this also rules out assigning one adapter to another.
  const std::shared_ptr<generationplugins::Runtime> runtime_;
};

}  // namespace pluvo::service::generation::execution
