// Route lookup and resolution, the checks of a route before it runs, and the checked
// catalog view. A binding is read under the registry lock and compared with the current
// state again whenever a call could have waited.
#include "packages/base/format.h"
#include "packages/generationengine/prepare.h"
#include "packages/generationengine/runtime/registered_provider.h"
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

constexpr std::string_view kCatalogUnavailable = "模型目录暂不可用，请检查连接并刷新后重试";

// True for a plug-in whose catalog is loaded at run time, whether from one source or per
// connection partition; PrepareBound is stricter with these.
bool IsDynamic(const Plugin& plugin) {
  return plugin.catalog_source.has_value() || static_cast<bool>(plugin.catalog_partitions);
}

}  // namespace

// Returns a clone, so the caller can go on reading it after the lock is released and the route has
// been replaced.
std::optional<ModelRoute> Registry::FindRoute(const std::string& route_id) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(route_id);
  if (it == routes_.end()) return std::nullopt;
  return it->second.Clone();
}

std::optional<std::string> Registry::Owner(const std::string& route_id) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(route_id);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

// With a route id, kind and provider only have to agree with that route, and its status is not
// looked at. Without one, they select the first available route in catalog order: an empty kind
// with provider "x" gives the first available image route of "x".
Result<ModelRoute> Registry::Resolve(const RouteQuery& query) const {
  if (!query.route_id.empty()) {
    std::optional<ModelRoute> route = FindRoute(query.route_id);
    if (!route) return Errorf("unknown generation route %q", query.route_id);
    if ((!query.kind.empty() && query.kind != route->kind) ||
        (!query.provider.empty() && query.provider != route->provider)) {
      return Errorf("generation route %q does not match requested kind or provider",
                    query.route_id);
    }
    return std::move(*route);
  }
  const Kind kind = query.kind.empty() ? Kind(kKindImage) : query.kind;
  {
    std::lock_guard lock(mu_);
    for (const ModelRoute& route : catalog_.routes) {
      if (route.kind == kind && route.status == kRouteStatusAvailable &&
          (query.provider.empty() || route.provider == query.provider)) {
        return route.Clone();
      }
    }
  }
  return Errorf("no generation route for kind %q and provider %q", kind, query.provider);
}

// Reads route, owner and plug-in under one lock, so the three belong to the same state. The at()
// calls rely on each registered route having an owner and each owner a record; they throw
// otherwise. The shared pointer keeps the record alive if the registry replaces it later.
Registry::Binding Registry::BindingFor(const std::string& route_id) const {
  std::lock_guard lock(mu_);
  Binding binding;
  auto route = routes_.find(route_id);
  if (route == routes_.end()) return binding;
  binding.exists = true;
  binding.route = route->second.Clone();
  binding.plugin_id = owners_.at(route_id);
  binding.plugin = plugins_.at(binding.plugin_id);
  return binding;
}

// The caller holds mu_. A failed source blocks all routes of its plug-in, while a partition blocks
// those with its execution target. A partition with no entry yet counts as unavailable too.
bool Registry::CatalogUnavailableLocked(const Binding& binding) const {
  if (auto source = sources_.find(binding.plugin_id); source != sources_.end()) {
    if (source->second.failed) return true;
  }
  if (!binding.plugin->catalog_partitions) return false;
  auto partition = partitions_.find({binding.plugin_id, binding.route.execution_target_id});
  return partition == partitions_.end() || partition->second.failed ||
         partition->second.spec.disabled;
}

// Collects the flags under one lock and builds the errors after it. The order decides what the
// caller is told: closed comes before changed, and changed before unavailable. The whole route is
// compared, so a route kept under the same id with other contents still makes the binding out of
// date.
Error Registry::CheckCurrent(const Context& ctx, const Binding& binding) const {
  if (ctx.Done()) return ctx.Err();
  bool closed = false;
  bool current = false;
  bool unavailable = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    auto route = routes_.find(binding.route.id);
    auto owner = owners_.find(binding.route.id);
    current = route != routes_.end() && owner != owners_.end() &&
              owner->second == binding.plugin_id && route->second == binding.route;
    unavailable = current && CatalogUnavailableLocked(binding);
  }
  if (closed) return ErrRegistryClosed();
  if (!current) return Error("model catalog changed; refresh parameters before generating");
  if (unavailable) return Error(std::string(kCatalogUnavailable));
  return ValidateRouteAvailable(binding.route);
}

// Runs the plug-in's own check, or reuses an earlier success for the same plug-in record, route
// and identity. Failures are not kept, so a route that failed is checked again on the next call.
Error Registry::CheckBinding(const Context& ctx, const Binding& binding) {
  PLUVO_TRY(CheckCurrent(ctx, binding));
  const Plugin& plugin = *binding.plugin;
  if (!plugin.check) return {};
  // Taken before the check runs: a change while it runs moves the key, so a check that saw
  // the change is kept, if at all, under the later key.
  std::optional<std::string> identity;
  // A plug-in that cannot give an identity is still checked; its result is just not kept.
  if (plugin.check_identity) {
    if (Result<std::string> key = plugin.check_identity(ctx); key.ok()) identity = *key;
  }
  if (identity) {
    std::lock_guard lock(mu_);
    auto kept = kept_checks_.find(binding.route.id);
    // The plug-in is compared by pointer, so a record registered again misses even if its contents
    // are equal.
    if (kept != kept_checks_.end() && kept->second.plugin == binding.plugin &&
        kept->second.identity == *identity && kept->second.route == binding.route) {
      return {};
    }
  }
  // Runs without mu_, so the registry can close or replace the route meanwhile. That is why owner,
  // route and record are looked up again below before the result is stored.
  Error err = plugin.check(ctx, binding.route.Clone());
  std::lock_guard lock(mu_);
  // An older success is dropped as well, since it no longer describes the route's latest check.
  if (err || !identity) {
    kept_checks_.erase(binding.route.id);
    return err;
  }
  // Kept only for the binding that is still registered; a replaced record never matches.
  auto owner = owners_.find(binding.route.id);
  auto route = routes_.find(binding.route.id);
  auto record = plugins_.find(binding.plugin_id);
  if (!closed_ && owner != owners_.end() && owner->second == binding.plugin_id &&
      route != routes_.end() && route->second == binding.route && record != plugins_.end() &&
      record->second == binding.plugin) {
    kept_checks_.insert_or_assign(
        binding.route.id,
        KeptCheck{.plugin = binding.plugin, .route = binding.route.Clone(), .identity = *identity});
  }
  return {};
}

// The caller holds mu_. Drops results whose route has gone or changed, or whose owner now has
// another record, so the map does not grow with entries for replaced plug-ins.
void Registry::PruneKeptChecksLocked() {
  std::erase_if(kept_checks_, [&](const auto& entry) {
    const auto& [route_id, kept] = entry;
    auto owner = owners_.find(route_id);
    auto route = routes_.find(route_id);
    if (owner == owners_.end() || route == routes_.end() || !(route->second == kept.route)) {
      return true;
    }
    auto record = plugins_.find(owner->second);
    return record == plugins_.end() || record->second != kept.plugin;
  });
}

// Shared by Validate and Preflight, so both refuse a dynamic plug-in's request without a version
// id before the plug-in sees it.
Result<Request> Registry::PrepareBound(const Binding& binding, const Request& request) const {
  if (IsDynamic(*binding.plugin) && request.version_id.empty()) {
    return Error("dynamic model requires the displayed version ID");
  }
  return binding.plugin->PrepareRequest(request, binding.route);
}

// The binding is read after BeginRoute returns, so it reflects the state at that point and not at
// the time of the call. The guard gives the admission back on each return path, and the check runs
// under the admission's context.
Error Registry::Check(const Context& ctx, const std::string& route_id) {
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, BeginRoute(ctx, route_id));
  internal::ReleaseOnExit release(call.release);
  Binding binding = BindingFor(route_id);
  if (!binding.exists) return Errorf("unknown generation route %q", route_id);
  return CheckBinding(call.ctx, binding);
}

// Takes no context or admission and runs no plug-in check: it prepares the request and discards
// the result, so success says nothing about whether the route can run now.
Error Registry::Validate(const Request& request) const {
  if (request.params_resolved) return Error("validation requires public parameters");
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrRegistryClosed();
  }
  Binding binding = BindingFor(request.route_id);
  if (!binding.exists) return Errorf("unknown generation route %q", request.route_id);
  Result<Request> prepared = PrepareBound(binding, request);
  return prepared.ok() ? Error() : prepared.error();
}

// Goes beyond Validate by handing the prepared request to the plug-in's preflight. Without that
// hook, the admission's context alone decides the result. CheckBinding is not part of this path.
Error Registry::Preflight(const Context& ctx, const Request& request) {
  if (request.params_resolved) return Error("validation requires public parameters");
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, BeginRoute(ctx, request.route_id));
  internal::ReleaseOnExit release(call.release);
  Binding binding = BindingFor(request.route_id);
  if (!binding.exists) return Errorf("unknown generation route %q", request.route_id);
  PLUVO_ASSIGN_OR_RETURN(Request prepared, PrepareBound(binding, request));
  if (binding.plugin->preflight) {
    return binding.plugin->preflight(call.ctx, prepared, binding.route.Clone());
  }
  return call.ctx.Err();
}

// The route is checked before its call style, so a failing async route reports the check's error.
// The provider is given the route id and not the binding, and the admission taken here ends on
// return, so it does not cover later calls on the provider.
Result<std::shared_ptr<generationengine::Provider>> Registry::Provider(
    const Context& ctx, const std::string& route_id) {
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, BeginRoute(ctx, route_id));
  internal::ReleaseOnExit release(call.release);
  Binding binding = BindingFor(route_id);
  if (!binding.exists) return Errorf("unknown generation route %q", route_id);
  PLUVO_TRY(CheckBinding(call.ctx, binding));
  if (binding.route.async) return Error("async routes require the task submission API");
  if (!binding.plugin->create) return Error("route requires the text stream API");
  return std::shared_ptr<generationengine::Provider>(
      std::make_shared<internal::RegisteredProvider>(this, route_id, binding.route.provider));
}

// The lock is released before the loop because Check takes mu_ itself. Routes are checked one
// after another, and one that fails stays in the list with configured false and the error text as
// its reason.
ModelCatalog Registry::Catalog(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    RefreshCatalogsLocked(/*force=*/false);
  }
  ModelCatalog catalog = Snapshot();
  for (ModelRoute& route : catalog.routes) {
    Error err = Check(ctx, route.id);
    route.configured = !err;
    if (err) route.status_reason = err.Message();
  }
  return catalog;
}

}  // namespace pluvo::generationengine::runtime
