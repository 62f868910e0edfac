#include "services/server/internal/service/generationplugins/input_wrappers.h"

#include "packages/base/format.h"
#include "packages/generation/errors.h"

namespace pluvo::service::generationplugins {
namespace {

using generation::ModelRoute;
using generation::Request;

Result<Request> ResolveWith(const InputResolver& resolver, const Context& ctx,
                            const ModelRoute& route, const Request& request) {
  if (!resolver) return request;
  return resolver(ctx, route, request);
}

class InputSync final : public generation::Provider {
 public:
  InputSync(std::shared_ptr<generation::Provider> inner, ModelRoute route, InputResolver resolver)
      : inner_(std::move(inner)), route_(std::move(route)), resolver_(std::move(resolver)) {}

  Result<generation::Response> Generate(const Context& ctx, const Request& request) override {
    Result<Request> resolved = ResolveWith(resolver_, ctx, route_, request);
    if (!resolved.ok()) return Errorf("参考素材不可用，未提交生成: %w", resolved.error());
    return inner_->Generate(ctx, *resolved);
  }
  Result<generation::Response> Get(const Context& ctx, const std::string& id) override {
    return inner_->Get(ctx, id);
  }
  std::string Name() const override { return inner_->Name(); }

 private:
  const std::shared_ptr<generation::Provider> inner_;
  const ModelRoute route_;
  const InputResolver resolver_;
};

class InputText final : public generation::TextStreamProvider {
 public:
  InputText(std::shared_ptr<generation::TextStreamProvider> inner, ModelRoute route,
            InputResolver resolver)
      : inner_(std::move(inner)), route_(std::move(route)), resolver_(std::move(resolver)) {}

  Result<std::unique_ptr<generation::TextStream>> GenerateTextStream(
      const Context& ctx, const Request& request) override {
    Result<Request> resolved = ResolveWith(resolver_, ctx, route_, request);
    if (!resolved.ok()) return Errorf("文本输入不可用，未提交生成: %w", resolved.error());
    return inner_->GenerateTextStream(ctx, *resolved);
  }

 private:
  const std::shared_ptr<generation::TextStreamProvider> inner_;
  const ModelRoute route_;
  const InputResolver resolver_;
};

class InputAsync : public generation::AsyncProvider,
                   public generation::AsyncObserver,
                   public generation::ReceiptSubmitter {
 public:
  InputAsync(std::shared_ptr<generation::AsyncProvider> inner, ModelRoute route,
             InputResolver resolver)
      : inner_(std::move(inner)), route_(std::move(route)), resolver_(std::move(resolver)) {}

  Result<generation::TaskHandle> SubmitWithReceipt(const Context& ctx, const Request& request,
                                                   const std::string& attempt_id,
                                                   const Publish& publish) override {
    Result<Request> resolved = ResolveWith(resolver_, ctx, route_, request);
    if (!resolved.ok()) {
      // Only the text of the resolver's error: callers test the not-submitted mark alone.
      return Errorf("%w: 参考素材不可用: %s", generation::ErrNotSubmitted(),
                    resolved.error().Message());
    }
    auto* receipts = dynamic_cast<generation::ReceiptSubmitter*>(inner_.get());
    if (receipts && publish)
      return receipts->SubmitWithReceipt(ctx, *resolved, attempt_id, publish);
    return inner_->Submit(ctx, *resolved, attempt_id);
  }
  Result<generation::TaskHandle> Submit(const Context& ctx, const Request& request,
                                        const std::string& attempt_id) override {
    return SubmitWithReceipt(ctx, request, attempt_id, nullptr);
  }
  Result<generation::TaskUpdate> Poll(const Context& ctx,
                                      const generation::TaskHandle& handle) override {
    return inner_->Poll(ctx, handle);
  }
  Result<generation::TaskUpdate> Observe(const Context& ctx,
                                         const generation::TaskHandle& handle) override {
    if (auto* observer = dynamic_cast<generation::AsyncObserver*>(inner_.get())) {
      return observer->Observe(ctx, handle);
    }
    return inner_->Poll(ctx, handle);
  }

 protected:
  const std::shared_ptr<generation::AsyncProvider> inner_;

 private:
  const ModelRoute route_;
  const InputResolver resolver_;
};

class CancelableInputAsync final : public InputAsync, public generation::AsyncCanceler {
 public:
  CancelableInputAsync(std::shared_ptr<generation::AsyncProvider> inner, ModelRoute route,
                       InputResolver resolver, generation::AsyncCanceler* canceler)
      : InputAsync(std::move(inner), std::move(route), std::move(resolver)), canceler_(canceler) {}

  Result<bool> Cancel(const Context& ctx, const generation::TaskHandle& handle) override {
    return canceler_->Cancel(ctx, handle);
  }

 private:
  generation::AsyncCanceler* const canceler_;  // part of inner_, which this keeps alive
};

}  // namespace

SyncFactory WithSyncInputs(SyncFactory factory, InputResolver resolver) {
  if (!factory) return factory;
  return [factory = std::move(factory), resolver = std::move(resolver)](
             const Context& ctx,
             const ModelRoute& route) -> Result<std::shared_ptr<generation::Provider>> {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<generation::Provider> provider, factory(ctx, route));
    return std::shared_ptr<generation::Provider>(
        std::make_shared<InputSync>(std::move(provider), route, resolver));
  };
}

TextFactory WithTextInputs(TextFactory factory, InputResolver resolver) {
  if (!factory) return factory;
  return [factory = std::move(factory), resolver = std::move(resolver)](
             const Context& ctx,
             const ModelRoute& route) -> Result<std::shared_ptr<generation::TextStreamProvider>> {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<generation::TextStreamProvider> provider,
                           factory(ctx, route));
    return std::shared_ptr<generation::TextStreamProvider>(
        std::make_shared<InputText>(std::move(provider), route, resolver));
  };
}

AsyncFactory WithAsyncInputs(AsyncFactory factory, InputResolver resolver) {
  if (!factory) return factory;
  return [factory = std::move(factory), resolver = std::move(resolver)](
             const Context& ctx,
             const ModelRoute& route) -> Result<std::shared_ptr<generation::AsyncProvider>> {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<generation::AsyncProvider> provider,
                           factory(ctx, route));
    if (auto* canceler = dynamic_cast<generation::AsyncCanceler*>(provider.get())) {
      return std::shared_ptr<generation::AsyncProvider>(
          std::make_shared<CancelableInputAsync>(provider, route, resolver, canceler));
    }
    return std::shared_ptr<generation::AsyncProvider>(
        std::make_shared<InputAsync>(std::move(provider), route, resolver));
  };
}

}  // namespace pluvo::service::generationplugins
