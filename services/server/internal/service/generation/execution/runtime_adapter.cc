#include "services/server/internal/service/generation/execution/runtime_adapter.h"

namespace pluvo::service::generation::execution {

RuntimeAdapter::RuntimeAdapter(std::shared_ptr<generationplugins::Runtime> runtime)
    : runtime_(std::move(runtime)) {}

void RuntimeAdapter::SetInputResolver(InputResolver resolver) {
  runtime_->SetInputResolver(std::move(resolver));
}

Error RuntimeAdapter::Start(const Context& ctx) { return runtime_->Start(ctx); }

Error RuntimeAdapter::Close(const Context& ctx) { return runtime_->Close(ctx); }

std::pair<bool, Error> RuntimeAdapter::AnyBusy(const Context& ctx) {
  return runtime_->AnyBusy(ctx);
}

std::optional<pluvo::generation::ModelRoute> RuntimeAdapter::FindRoute(
    const std::string& route_id) const {
  return runtime_->FindRoute(route_id);
}

}  // namespace pluvo::service::generation::execution
