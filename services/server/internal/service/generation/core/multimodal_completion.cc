// One-piece text answers without a task: the text completions built over the plug-in runtime
// installed now and the service's configured catalog view.
#include <chrono>
#include <memory>
#include <utility>

#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/text/completion.h"

namespace pluvo::service::generation::core {

namespace contract = generationengine;

namespace {

// Handed to each text service built below; 1000 seconds are 16 minutes and 40 seconds.
constexpr auto kTextCompletionLimit = std::chrono::seconds(1000);

// The plug-in runtime as the text completions read it.
class PluginCompletionRuntime final : public text::TextRuntime {
 public:
  explicit PluginCompletionRuntime(std::shared_ptr<generationplugins::Runtime> runtime)
      : runtime_(std::move(runtime)) {}

  bool SupportsTextStream(const std::string& route_id) const override {
    return runtime_->SupportsTextStream(route_id);
  }
  // Narrows the runtime's four-argument callback to a sink that takes text only; the context,
  // usage and flag are dropped. An empty delta counts as success without reaching the sink, and an
  // error from the sink goes back to the runtime.
  Error StreamText(const Context& ctx, const contract::Request& request,
                   const text::TextPieceSink& sink) override {
    // The callback holds the sink by reference, so it must not be called after this method has
    // returned.
    return runtime_->StreamText(
        ctx,
        [&sink](const Context&, const std::string& delta, std::optional<contract::Usage>,
                bool) -> Error { return delta.empty() ? Error() : sink(delta); },
        request);
  }
  Error Preflight(const Context& ctx, const contract::Request& request) override {
    return runtime_->Preflight(ctx, request);
  }
  Result<std::shared_ptr<contract::Provider>> Provider(const Context& ctx,
                                                       const std::string& route_id) override {
    return runtime_->Provider(ctx, route_id);
  }

 private:
  // Shared ownership keeps the runtime alive as long as this adapter, even if the service is given
  // other plug-ins meanwhile.
  std::shared_ptr<generationplugins::Runtime> runtime_;
};

}  // namespace

// Built anew on each call, so a completion uses the plug-ins installed at that moment. With no
// runtime installed the pointer stays null, and the installation error is passed along with it.
text::Service GenerationService::TextService() const {
  catalog::InstalledPlugins installed = fields_->plugins->Get();
  std::shared_ptr<text::TextRuntime> runtime;
  if (installed.runtime) {
    runtime = std::make_shared<PluginCompletionRuntime>(std::move(installed.runtime));
  }
  return text::Service(std::move(runtime), std::move(installed.installation_error),
                       fields_->catalog, kTextCompletionLimit);
}

Result<std::string> GenerationService::CompleteMultimodal(
    const Context& ctx, const MultimodalCompletionRequest& request) const {
  // Checked first because TextService() dereferences fields_.
  if (!fields_) return Errorf("generation service is nil");
  return TextService().CompleteMultimodal(ctx, request);
}

}  // namespace pluvo::service::generation::core
