// The provider a plug-in route or resumed task becomes: every operation is one call of the
// plug-in executable. Immutable; used from any number of threads.
//
//   auto provider = std::make_shared<Remote>(client, route, std::nullopt, flags);
//   PLUVO_ASSIGN_OR_RETURN(TaskHandle handle, provider->Submit(ctx, request, attempt));
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/providers.h"

namespace pluvo::generationengine::pluginrpc {

struct RemoteFlags {
  bool observation = false;   // the descriptor declares observe
  bool cancellation = false;  // the descriptor declares cancel
};

class Remote : public Provider,
               public AsyncProvider,
               public AsyncObserver,
               public AsyncCanceler,
               public ReceiptSubmitter,
               public TextStreamProvider {
 public:
  Remote(Client client, ModelRoute route, std::optional<TaskRef> ref, RemoteFlags flags)
      : client_(std::move(client)), route_(std::move(route)), ref_(std::move(ref)), flags_(flags) {}

  std::string Name() const override { return route_.provider; }
  Result<Response> Generate(const Context& ctx, const generationengine::Request& request) override;
  Result<Response> Get(const Context& ctx, const std::string& id) override;
  Result<TaskHandle> Submit(const Context& ctx, const generationengine::Request& request,
                            const std::string& attempt_id) override;
  Result<TaskHandle> SubmitWithReceipt(const Context& ctx, const generationengine::Request& request,
                                       const std::string& attempt_id,
                                       const Publish& publish) override;
  Result<TaskUpdate> Poll(const Context& ctx, const TaskHandle& handle) override;
  Result<TaskUpdate> Observe(const Context& ctx, const TaskHandle& handle) override;
  Result<bool> Cancel(const Context& ctx, const TaskHandle& handle) override;
  Result<std::unique_ptr<TextStream>> GenerateTextStream(
      const Context& ctx, const generationengine::Request& request) override;

 private:
  Request TaskRequest(std::string method, const TaskHandle& handle) const;

  const Client client_;
  const ModelRoute route_;
  const std::optional<TaskRef> ref_;
  const RemoteFlags flags_;
};

// A resumed task's provider: "plugin receipt identity mismatch" for a reference of another
// plug-in or state version.
Result<std::shared_ptr<Remote>> ResumeRemote(const Client& client, const std::string& plugin_id,
                                             int64_t state_version, const TaskRef& ref,
                                             RemoteFlags flags);

}  // namespace pluvo::generationengine::pluginrpc
