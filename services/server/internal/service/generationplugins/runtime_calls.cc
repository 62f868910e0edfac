// The routing, submission and execution operations of Runtime: each forwards to the
// registry or the task manager after admitting the route's plug-in, beginning a call whose
// context ends when the runtime closes and, for the calls that start generation work,
// holding the operation gate shared.
#include <shared_mutex>

#include "services/server/internal/service/generationplugins/runtime.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::tasks::Task;

// Runs a release when the scope ends, on every way out.
struct ScopedRelease {
  // May be empty, in which case nothing runs. Copying the struct would run the release once per
  // copy, so it is built in place and left in its scope.
  std::function<void()> release;
  ~ScopedRelease() {
    if (release) release();
  }
};

// Holds the gate shared when one is installed.
std::shared_lock<std::shared_mutex> Gated(const std::shared_ptr<std::shared_mutex>& gate) {
  // A default-built shared_lock owns no mutex, so callers can hold the result the same way with or
  // without a gate.
  return gate ? std::shared_lock<std::shared_mutex>(*gate) : std::shared_lock<std::shared_mutex>();
}

// A synchronous provider of the registry whose every call first admits its route.
class AdmittedProvider final : public generationengine::Provider {
 public:
  using Admit = std::function<Result<AdmissionRelease>(const Context&)>;
  AdmittedProvider(std::shared_ptr<generationengine::Provider> inner, Admit admit)
      : inner_(std::move(inner)), admit_(std::move(admit)) {}

  Result<generationengine::Response> Generate(const Context& ctx,
                                              const generationengine::Request& request) override {
    // A refused admission returns here, before the inner provider is touched. Otherwise the lease
    // lasts until the inner call has produced its result, because the local that returns it is
    // destroyed after the return value is built.
    PLUVO_ASSIGN_OR_RETURN(AdmissionRelease release, admit_(ctx));
    ScopedRelease admitted{release};
    return inner_->Generate(ctx, request);
  }
  Result<generationengine::Response> Get(const Context& ctx, const std::string& id) override {
    // Get is admitted separately from the Generate that may have come before it, so a plug-in can
    // be refused between the two.
    PLUVO_ASSIGN_OR_RETURN(AdmissionRelease release, admit_(ctx));
    ScopedRelease admitted{release};
    return inner_->Get(ctx, id);
  }
  std::string Name() const override { return inner_->Name(); }

 private:
  const std::shared_ptr<generationengine::Provider> inner_;
  const Admit admit_;
};

}  // namespace

std::optional<generationengine::ModelRoute> Runtime::FindRoute(const std::string& route_id) const {
  if (!Present()) return std::nullopt;
  return registry_->FindRoute(route_id);
}

bool Runtime::AsyncRoute(const std::string& route_id) const {
  // Without a task manager no route counts as asynchronous, whatever its own async flag says.
  if (!Present() || !manager_) return false;
  std::optional<generationengine::ModelRoute> route = registry_->FindRoute(route_id);
  return route && route->async;
}

generationengine::ModelCatalog Runtime::Catalog() const {
  if (!Present()) return {};
  generationengine::ModelCatalog catalog = registry_->Snapshot();
  // The snapshot is a copy, so clearing the list leaves the registry alone. CatalogSnapshot is
  // built from this result and lacks these routes too; SupportsTextStream answers for them.
  catalog.text_stream_routes.clear();
  return catalog;
}

SharedCatalog Runtime::CatalogSnapshot() const {
  // Read before the catalog is copied: a change racing with the copy leaves the kept object
  // under an older revision, which costs the next call a comparison, never a stale answer.
  const uint64_t revision = Present() ? registry_->CatalogRevision() : 0;
  {
    // The lock covers only the comparison and is dropped before the catalog is copied, so other
    // readers are not held up by the copy.
    std::lock_guard lock(catalog_mu_);
    if (catalog_snapshot_ && catalog_snapshot_revision_ == revision) return catalog_snapshot_;
  }
  generationengine::ModelCatalog catalog = Catalog();
  std::lock_guard lock(catalog_mu_);
  // A call that read a later revision meanwhile kept a catalog at least as new as this copy.
  if (catalog_snapshot_ && catalog_snapshot_revision_ > revision) return catalog_snapshot_;
  // Equal contents keep the old object, so a reader comparing pointers sees a new one only when
  // the catalog differs, even if the revision has moved.
  if (!catalog_snapshot_ || !(*catalog_snapshot_ == catalog)) {
    catalog_snapshot_ = std::make_shared<const generationengine::ModelCatalog>(std::move(catalog));
  }
  // Recorded even when the object is kept, so that the next call takes the short path. If the
  // catalog went from revision 4 to 5 during the copy, the new contents are filed under 4; the
  // next call reads 5, copies again, finds them equal and only raises the number.
  catalog_snapshot_revision_ = revision;
  return catalog_snapshot_;
}

std::vector<generationengine::ProviderCredentials> Runtime::CredentialGroups() const {
  if (!Present()) return {};
  return registry_->CredentialGroups();
}

std::vector<generationengine::ProviderSetup> Runtime::Setups() const {
  if (!Present()) return {};
  return registry_->Setups();
}

Result<generationengine::ModelRoute> Runtime::Resolve(const generationengine::Kind& kind,
                                                      const std::string& route_id,
                                                      const std::string& provider) const {
  // Resolve and Validate ask the registry directly: they take no lease, begin no call and leave
  // the gate alone.
  if (!Present()) return ErrPluginsNotInstalled();
  return registry_->Resolve(
      generationengine::RouteQuery{.kind = kind, .route_id = route_id, .provider = provider});
}

Error Runtime::Validate(const generationengine::Request& request) const {
  if (!Present()) return ErrPluginsNotInstalled();
  return registry_->Validate(request);
}

// Takes the lease first and begins the call second; the locals undo this in reverse, so the call
// has ended before the lease goes back. If Begin fails, the lease is returned all the same. The
// operation gate is not taken, so a preflight goes through while someone holds it exclusively.
Error Runtime::Preflight(const Context& ctx, const generationengine::Request& request) {
  PLUVO_ASSIGN_OR_RETURN(AdmissionRelease admission, AdmitRoute(ctx, request.route_id));
  ScopedRelease admitted{admission};
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  ScopedRelease begun{call.release};
  return registry_->Preflight(call.ctx, request);
}

// Same order as Preflight, also without the gate, so availability checks are not held up by an
// exclusive holder.
Error Runtime::Check(const Context& ctx, const std::string& route_id) {
  PLUVO_ASSIGN_OR_RETURN(AdmissionRelease admission, AdmitRoute(ctx, route_id));
  ScopedRelease admitted{admission};
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  ScopedRelease begun{call.release};
  return registry_->Check(call.ctx, route_id);
}

// The begun call covers only the lookup, and no lease is taken for it. Admission is left to the
// returned wrapper, which asks for a lease on every Generate and Get.
Result<std::shared_ptr<generationengine::Provider>> Runtime::Provider(const Context& ctx,
                                                                      const std::string& route_id) {
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  Result<std::shared_ptr<generationengine::Provider>> provider =
      registry_->Provider(call.ctx, route_id);
  // Released before the result is examined, so that the failed and the successful lookup both end
  // the call.
  call.release();
  if (!provider.ok()) return provider.error();
  // The admission function keeps a plain pointer to this runtime, so the provider must not be used
  // after the runtime is destroyed. The route id is copied and stays valid.
  return std::shared_ptr<generationengine::Provider>(std::make_shared<AdmittedProvider>(
      std::move(provider).value(),
      [this, route_id](const Context& call_ctx) { return AdmitRoute(call_ctx, route_id); }));
}

bool Runtime::SupportsTextStream(const std::string& route_id) const {
  // The short circuit keeps an absent runtime from reaching the registry.
  return Present() && registry_->SupportsTextStream(route_id);
}

Error Runtime::StreamText(const Context& ctx,
                          const generationengine::runtime::TextStreamConsumer& consumer,
                          const generationengine::Request& request) {
  PLUVO_ASSIGN_OR_RETURN(AdmissionRelease admission, AdmitRoute(ctx, request.route_id));
  ScopedRelease admitted{admission};
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  ScopedRelease begun{call.release};
  // Held until the stream has ended, so whoever wants the gate exclusively waits for running
  // streams. Being the last local, it is unlocked first, then the call ends, then the lease is
  // returned.
  auto gate = Gated(gate_);
  return registry_->StreamText(call.ctx, consumer, request);
}

Result<generationengine::Estimate> Runtime::Estimate(
    const Context& ctx, const generationengine::EstimateRequest& request) {
  // Tested ahead of admission so that an absent runtime answers "not installed" here; Submit lets
  // admission give its own message.
  if (!Present()) return ErrPluginsNotInstalled();
  PLUVO_ASSIGN_OR_RETURN(AdmissionRelease admission, AdmitRoute(ctx, request.route_id));
  ScopedRelease admitted{admission};
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  ScopedRelease begun{call.release};
  auto gate = Gated(gate_);
  // Waiting for the gate does not watch the context, which may have ended in the meantime. This
  // stops a cancelled or closed call from starting work once the gate opens.
  PLUVO_TRY(call.ctx.Err());
  return registry_->Estimate(call.ctx, request);
}

Result<Task> Runtime::Submit(const Context& ctx, const std::string& execution_id,
                             const generationengine::Request& request) {
  PLUVO_ASSIGN_OR_RETURN(AdmissionRelease admission, AdmitRoute(ctx, request.route_id));
  ScopedRelease admitted{admission};
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, /*before_start=*/false));
  ScopedRelease begun{call.release};
  // Comes after admission, so a runtime without a store still takes and returns one lease before
  // it refuses.
  if (!manager_) return ErrDurableStoreRequired();
  auto gate = Gated(gate_);
  // As in Estimate, the context is looked at again after the possible wait for the gate, here
  // before a task is stored.
  PLUVO_TRY(call.ctx.Err());
  return manager_->Submit(call.ctx, execution_id, request);
}

// Shared path of the calls on stored executions. They need no lease and no gate, since they start
// no new generation. before_start is passed on to Begin: reading an execution passes true, while
// cancelling and confirming pass false.
Result<Task> Runtime::TaskCall(const Context& ctx,
                               const std::function<Result<Task>(const Context&)>& fn,
                               bool before_start) {
  // Without a manager no execution can exist, so the caller hears "not found" rather than that
  // plug-ins are unavailable. The functions passed in rely on this test when they use manager_.
  if (!Present() || !manager_) return generationengine::tasks::ErrTaskNotFound();
  PLUVO_ASSIGN_OR_RETURN(Call call, Begin(ctx, before_start));
  ScopedRelease begun{call.release};
  return fn(call.ctx);
}

Result<Task> Runtime::Execution(const Context& ctx, const std::string& execution_id) {
  return TaskCall(
      ctx, [&](const Context& call_ctx) { return manager_->Get(call_ctx, execution_id); },
      /*before_start=*/true);
}

Result<Task> Runtime::Cancel(const Context& ctx, const std::string& execution_id) {
  return TaskCall(
      ctx, [&](const Context& call_ctx) { return manager_->Cancel(call_ctx, execution_id); },
      /*before_start=*/false);
}

Result<Task> Runtime::ConfirmRemoteEnded(const Context& ctx, const std::string& execution_id) {
  return TaskCall(
      ctx,
      [&](const Context& call_ctx) { return manager_->ConfirmRemoteEnded(call_ctx, execution_id); },
      /*before_start=*/false);
}

std::pair<bool, Error> Runtime::BusyWhere(const Context& ctx,
                                          const generationengine::tasks::BusyFilter& filter) {
  if (!Present() || !manager_) return {false, Error()};
  Result<Call> call = Begin(ctx, /*before_start=*/true);
  // A call that cannot begin answers busy together with the error, so a caller that reads only the
  // flag does not take the plug-in for idle. Without a manager the answer is idle, as there are no
  // tasks.
  if (!call.ok()) return {true, call.error()};
  ScopedRelease begun{call->release};
  return manager_->Busy(call->ctx, filter);
}

// An empty filter narrows nothing down, so this asks about tasks of every plug-in and provider.
std::pair<bool, Error> Runtime::AnyBusy(const Context& ctx) { return BusyWhere(ctx, {}); }

std::pair<bool, Error> Runtime::BusyPlugin(const Context& ctx, const std::string& plugin_id) {
  return BusyWhere(ctx, {.plugin_id = plugin_id});
}

std::pair<bool, Error> Runtime::BusyTarget(const Context& ctx, const std::string& provider,
                                           const std::string& target_id) {
  return BusyWhere(ctx, {.provider = provider, .target_id = target_id});
}

std::pair<bool, Error> Runtime::Busy(const Context& ctx, const std::string& provider) {
  return BusyTarget(ctx, provider, "");
}

}  // namespace pluvo::service::generationplugins
