/*
 * Puts a resolving wrapper around each provider that a plug-in's factory creates. The factory runs
 * first, and its result then goes into a wrapper that keeps its own copy of the route and the
 * resolver. Calls that carry a request pass through ResolveWith and end there if it fails.
 * Lookups, polls, observation and cancelling carry an id or handle instead and go straight to the
 * inner provider. Optional abilities of an asynchronous provider are found by dynamic_cast on the
 * inner object.
 */
#include "services/server/internal/service/generationplugins/input_wrappers.h"

#include "packages/base/format.h"
#include "packages/generationengine/errors.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::ModelRoute;
using generationengine::Request;

Result<Request> ResolveWith(const InputResolver& resolver, const Context& ctx,
                            const ModelRoute& route, const Request& request) {
  // Calling an empty std::function would throw std::bad_function_call, so emptiness is tested
  // first and the request is returned as it came.
  if (!resolver) return request;
  return resolver(ctx, route, request);
}

// Keeps the route by value because the factory receives it by reference, and the wrapper may
// outlive the caller's object.
class InputSync final : public generationengine::Provider {
 public:
  InputSync(std::shared_ptr<generationengine::Provider> inner, ModelRoute route,
            InputResolver resolver)
      : inner_(std::move(inner)), route_(std::move(route)), resolver_(std::move(resolver)) {}

  Result<generationengine::Response> Generate(const Context& ctx, const Request& request) override {
    Result<Request> resolved = ResolveWith(resolver_, ctx, route_, request);
    // %w keeps the resolver's error in the chain, so a caller can still test for it. The inner
    // provider has not been called at this point.
    if (!resolved.ok()) return Errorf("参考素材不可用，未提交生成: %w", resolved.error());
    return inner_->Generate(ctx, *resolved);
  }
  Result<generationengine::Response> Get(const Context& ctx, const std::string& id) override {
    return inner_->Get(ctx, id);
  }
  std::string Name() const override { return inner_->Name(); }

 private:
  const std::shared_ptr<generationengine::Provider> inner_;
  const ModelRoute route_;
  const InputResolver resolver_;
};

class InputText final : public generationengine::TextStreamProvider {
 public:
  InputText(std::shared_ptr<generationengine::TextStreamProvider> inner, ModelRoute route,
            InputResolver resolver)
      : inner_(std::move(inner)), route_(std::move(route)), resolver_(std::move(resolver)) {}

  // Resolution finishes before a stream exists, so its failure is the result of this call and not
  // something met while reading the stream.
  Result<std::unique_ptr<generationengine::TextStream>> GenerateTextStream(
      const Context& ctx, const Request& request) override {
    Result<Request> resolved = ResolveWith(resolver_, ctx, route_, request);
    if (!resolved.ok()) return Errorf("文本输入不可用，未提交生成: %w", resolved.error());
    return inner_->GenerateTextStream(ctx, *resolved);
  }

 private:
  const std::shared_ptr<generationengine::TextStreamProvider> inner_;
  const ModelRoute route_;
  const InputResolver resolver_;
};

// Offers AsyncObserver and ReceiptSubmitter whatever the inner provider supports, so a cast to
// either succeeds on the wrapper. Both have a plain call to fall back on: Observe becomes Poll and
// SubmitWithReceipt becomes Submit. Cancelling has no such substitute, hence the derived class
// below.
class InputAsync : public generationengine::AsyncProvider,
                   public generationengine::AsyncObserver,
                   public generationengine::ReceiptSubmitter {
 public:
  InputAsync(std::shared_ptr<generationengine::AsyncProvider> inner, ModelRoute route,
             InputResolver resolver)
      : inner_(std::move(inner)), route_(std::move(route)), resolver_(std::move(resolver)) {}

  Result<generationengine::TaskHandle> SubmitWithReceipt(const Context& ctx, const Request& request,
                                                         const std::string& attempt_id,
                                                         const Publish& publish) override {
    // Resolving must come before either inner submission: the not-submitted mark returned on
    // failure is true just because nothing has been sent yet.
    Result<Request> resolved = ResolveWith(resolver_, ctx, route_, request);
    if (!resolved.ok()) {
      // Only the text of the resolver's error: callers test the not-submitted mark alone.
      return Errorf("%w: 参考素材不可用: %s", generationengine::ErrNotSubmitted(),
                    resolved.error().Message());
    }
    // The receipt path needs both an inner provider that supports it and a non-empty publish. With
    // either missing, the plain Submit runs and publish is not handed on.
    auto* receipts = dynamic_cast<generationengine::ReceiptSubmitter*>(inner_.get());
    if (receipts && publish)
      return receipts->SubmitWithReceipt(ctx, *resolved, attempt_id, publish);
    return inner_->Submit(ctx, *resolved, attempt_id);
  }
  Result<generationengine::TaskHandle> Submit(const Context& ctx, const Request& request,
                                              const std::string& attempt_id) override {
    // Shares the resolving and error marking above; the empty publish steers the call to the inner
    // Submit.
    return SubmitWithReceipt(ctx, request, attempt_id, nullptr);
  }
  Result<generationengine::TaskUpdate> Poll(const Context& ctx,
                                            const generationengine::TaskHandle& handle) override {
    return inner_->Poll(ctx, handle);
  }
  Result<generationengine::TaskUpdate> Observe(
      const Context& ctx, const generationengine::TaskHandle& handle) override {
    if (auto* observer = dynamic_cast<generationengine::AsyncObserver*>(inner_.get())) {
      return observer->Observe(ctx, handle);
    }
    return inner_->Poll(ctx, handle);
  }

 protected:
  const std::shared_ptr<generationengine::AsyncProvider> inner_;

 private:
  const ModelRoute route_;
  const InputResolver resolver_;
};

// A separate type, since having the AsyncCanceler base is itself the sign that cancelling is
// possible. With that base on InputAsync, a provider that cannot cancel would look as if it could.
class CancelableInputAsync final : public InputAsync, public generationengine::AsyncCanceler {
 public:
  CancelableInputAsync(std::shared_ptr<generationengine::AsyncProvider> inner, ModelRoute route,
                       InputResolver resolver, generationengine::AsyncCanceler* canceler)
      : InputAsync(std::move(inner), std::move(route), std::move(resolver)), canceler_(canceler) {}

  Result<bool> Cancel(const Context& ctx, const generationengine::TaskHandle& handle) override {
    return canceler_->Cancel(ctx, handle);
  }

 private:
  generationengine::AsyncCanceler* const canceler_;  // part of inner_, which this keeps alive
};

}  // namespace

SyncFactory WithSyncInputs(SyncFactory factory, InputResolver resolver) {
  // An empty factory stays empty. Inside the lambda it would test as present and throw when
  // called.
  if (!factory) return factory;
  return [factory = std::move(factory), resolver = std::move(resolver)](
             const Context& ctx,
             const ModelRoute& route) -> Result<std::shared_ptr<generationengine::Provider>> {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<generationengine::Provider> provider,
                           factory(ctx, route));
    // The lambda can be called again for another route, so the captured resolver is copied into
    // the wrapper and not moved out.
    return std::shared_ptr<generationengine::Provider>(
        std::make_shared<InputSync>(std::move(provider), route, resolver));
  };
}

TextFactory WithTextInputs(TextFactory factory, InputResolver resolver) {
  if (!factory) return factory;
  return [factory = std::move(factory), resolver = std::move(resolver)](const Context& ctx,
                                                                        const ModelRoute& route)
             -> Result<std::shared_ptr<generationengine::TextStreamProvider>> {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<generationengine::TextStreamProvider> provider,
                           factory(ctx, route));
    return std::shared_ptr<generationengine::TextStreamProvider>(
        std::make_shared<InputText>(std::move(provider), route, resolver));
  };
}

AsyncFactory WithAsyncInputs(AsyncFactory factory, InputResolver resolver) {
  if (!factory) return factory;
  return [factory = std::move(factory), resolver = std::move(resolver)](
             const Context& ctx,
             const ModelRoute& route) -> Result<std::shared_ptr<generationengine::AsyncProvider>> {
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<generationengine::AsyncProvider> provider,
                           factory(ctx, route));
    // The ability is read from the created object before it is hidden behind the wrapper. The
    // pointer stays valid after the hand-over, because the wrapper shares ownership of that same
    // object.
    if (auto* canceler = dynamic_cast<generationengine::AsyncCanceler*>(provider.get())) {
      return std::shared_ptr<generationengine::AsyncProvider>(
          std::make_shared<CancelableInputAsync>(provider, route, resolver, canceler));
    }
    return std::shared_ptr<generationengine::AsyncProvider>(
        std::make_shared<InputAsync>(std::move(provider), route, resolver));
  };
}

}  // namespace pluvo::service::generationplugins
