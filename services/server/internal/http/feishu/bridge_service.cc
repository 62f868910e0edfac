// The bridge service as the routes see it.
#include <utility>

#include "services/server/internal/http/feishu/feishu.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::http::feishu {
namespace {

// Adapts the concrete bridge service to the interface the handlers call, passing arguments and
// results through unchanged except in Check. It keeps no state besides the shared pointer, which
// must not be null because no method tests it.
class Bridge final : public Service {
 public:
  explicit Bridge(std::shared_ptr<service::feishu::Service> bridge) : bridge_(std::move(bridge)) {}

  records::FeishuConfig Config() override { return bridge_->Config(); }
  Result<records::FeishuConfig> SaveConfig(const Context& ctx,
                                           const records::FeishuConfigInput& input) override {
    return bridge_->SaveConfig(ctx, input);
  }
  Result<records::FeishuStatus> Status(const Context& ctx) override { return bridge_->Status(ctx); }
  // Keeps just the error of the service's answer, as the route reports success with a fixed body.
  Error Check(const Context& ctx) override { return bridge_->Check(ctx).error(); }
  Error Reconnect(const Context& ctx) override { return bridge_->Reconnect(ctx); }
  Result<records::FeishuChats> Chats(const Context& ctx, std::string_view page_token) override {
    return bridge_->Chats(ctx, page_token);
  }
  Result<records::FeishuOnboarding> BeginOnboarding(
      const Context& ctx, const records::FeishuOnboardingInput& input) override {
    return bridge_->BeginOnboarding(ctx, input);
  }
  Result<records::FeishuOnboarding> PollOnboarding(const Context& ctx,
                                                   const std::string& id) override {
    return bridge_->PollOnboarding(ctx, id);
  }
  // Takes no context, so cancelling is not tied to the lifetime of the request that asks for it.
  Result<records::FeishuOnboarding> CancelOnboarding(const std::string& id) override {
    return bridge_->CancelOnboarding(id);
  }
  Result<records::FeishuBinding> Binding(const Context& ctx,
                                         const std::string& project_id) override {
    return bridge_->Binding(ctx, project_id);
  }
  Result<records::FeishuBinding> SaveBinding(const Context& ctx, const std::string& project_id,
                                             const records::FeishuBindingInput& input) override {
    return bridge_->SaveBinding(ctx, project_id, input);
  }

 private:
  std::shared_ptr<service::feishu::Service> bridge_;
};

}  // namespace

// A null bridge has to stay null. Wrapped in a Bridge it would look like a present service, pass
// the handlers' null check and crash on the first call instead of giving a 503.
std::shared_ptr<Service> BridgeService(std::shared_ptr<service::feishu::Service> bridge) {
  if (!bridge) return nullptr;
  return std::make_shared<Bridge>(std::move(bridge));
}

}  // namespace pluvo::http::feishu
