/*
 * Forwards the execution runtime interface to one shared plug-in runtime, handing arguments,
 * results and errors through as they are. Two methods differ slightly: Admit repacks the runtime's
 * admission into the interface's own type, and ExecutionsReadable answers from the runtime's
 * Started(). The adapter adds no lock, no cache and no check of its own, so the order of calls and
 * the thread rules are those of the runtime behind it. The pointer is used unchecked throughout,
 * so it has to be non-null from construction on.
 */
#include "services/server/internal/service/generation/execution/runtime_adapter.h"

namespace pluvo::service::generation::execution {

RuntimeAdapter::RuntimeAdapter(std::shared_ptr<generationplugins::Runtime> runtime)
    : runtime_(std::move(runtime)) {}

void RuntimeAdapter::SetInputResolver(InputResolver resolver) {
  // The resolver goes to the shared runtime and no copy stays here, so it takes effect for the
  // other holders of that runtime too.
  runtime_->SetInputResolver(std::move(resolver));
}

Error RuntimeAdapter::Start(const Context& ctx) { return runtime_->Start(ctx); }

Error RuntimeAdapter::Close(const Context& ctx) { return runtime_->Close(ctx); }

std::pair<bool, Error> RuntimeAdapter::AnyBusy(const Context& ctx) {
  return runtime_->AnyBusy(ctx);
}

std::optional<generationengine::ModelRoute> RuntimeAdapter::FindRoute(
    const std::string& route_id) const {
  return runtime_->FindRoute(route_id);
}

Result<RuntimeAdmission> RuntimeAdapter::Admit(const Context& ctx, const std::string& route_id) {
  // A refused admission returns its error unchanged. On success the context and the release
  // function are moved out together, and from then on the caller owns the release.
  PLUVO_ASSIGN_OR_RETURN(generationplugins::RouteAdmission admission,
                         runtime_->Admit(ctx, route_id));
  return RuntimeAdmission{std::move(admission.ctx), std::move(admission.release)};
}

Result<generationengine::tasks::Task> RuntimeAdapter::Submit(
    const Context& ctx, const std::string& execution_id, const generationengine::Request& request) {
  return runtime_->Submit(ctx, execution_id, request);
}

Result<generationengine::tasks::Task> RuntimeAdapter::Execution(const Context& ctx,
                                                                const std::string& execution_id) {
  return runtime_->Execution(ctx, execution_id);
}

Result<generationengine::tasks::Task> RuntimeAdapter::Cancel(const Context& ctx,
                                                             const std::string& execution_id) {
  return runtime_->Cancel(ctx, execution_id);
}

Result<generationengine::tasks::Task> RuntimeAdapter::ConfirmRemoteEnded(
    const Context& ctx, const std::string& execution_id) {
  return runtime_->ConfirmRemoteEnded(ctx, execution_id);
}

bool RuntimeAdapter::HasPlugin(const std::string& plugin_id) const {
  return runtime_->HasPlugin(plugin_id);
}

// Started() turns false once the runtime is closed, so executions stop counting as readable then
// even though the adapter still exists.
bool RuntimeAdapter::ExecutionsReadable() const { return runtime_->Started(); }

Result<std::shared_ptr<generationengine::Provider>> RuntimeAdapter::Provider(
    const Context& ctx, const std::string& route_id) {
  return runtime_->Provider(ctx, route_id);
}

Error RuntimeAdapter::Preflight(const Context& ctx, const generationengine::Request& request) {
  return runtime_->Preflight(ctx, request);
}

bool RuntimeAdapter::SupportsTextStream(const std::string& route_id) const {
  return runtime_->SupportsTextStream(route_id);
}

Error RuntimeAdapter::StreamText(const Context& ctx,
                                 const generationengine::runtime::TextStreamConsumer& consumer,
                                 const generationengine::Request& request) {
  return runtime_->StreamText(ctx, consumer, request);
}

}  // namespace pluvo::service::generation::execution
