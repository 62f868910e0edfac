// Construction of a consistent plug-in set: every record is checked on its own, then across
// all records (shared catalog entries, route ownership, references between routes and the
// merged lists).
#include <optional>
#include <set>
#include <string_view>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/generationengine/runtime/registry_state.h"

namespace pluvo::generationengine::runtime::internal {
namespace {

using strings::TrimSpace;

constexpr auto kDefaultRefreshInterval = std::chrono::seconds(30);
constexpr auto kDefaultRefreshTimeout = std::chrono::seconds(5);
constexpr int kMaxQueueLimit = 128;
constexpr int64_t kMaxRateLimitValue = 1'000'000;

// One merged list of shared catalog entries with the index of every id in it.
template <typename T>
class SharedEntries {
 public:
  // The list belongs to the caller and must outlive this object. The index stores positions, not
  // pointers, because push_back may move the elements.
  explicit SharedEntries(std::vector<T>* merged) : merged_(merged) {}

  Error Merge(const T& entry) {
    if (TrimSpace(entry.id).empty()) return Error("generation catalog entry requires an ID");
    // The size before the push is the position the new entry will get: with two entries stored,
    // the third is indexed as 2. If the id is already known, emplace changes nothing and returns
    // the existing position.
    auto [it, fresh] = index_.emplace(entry.id, merged_->size());
    if (fresh) {
      merged_->push_back(entry);
      return {};
    }
    // Several plug-ins may declare the same entry as long as every declaration is equal; the
    // repeat is dropped. A difference is an error, so the outcome never depends on which plug-in
    // came first.
    if (!((*merged_)[it->second] == entry)) {
      return Errorf("conflicting generation catalog entry %q", entry.id);
    }
    return {};
  }

  // Families match once an empty description on either side is filled from the other.
  Error MergeFamily(const ModelFamily& family) {
    auto it = index_.find(family.id);
    if (it == index_.end()) return Merge(family);
    ModelFamily& stored = (*merged_)[it->second];
    ModelFamily incoming = family;
    ModelFamily completed = stored;
    // Stored "" and incoming "A" compare as "A" and "A", and the stored family gains the
    // description. Stored "A" and incoming "" also match, while "A" against "B" conflicts. All
    // other compared fields must already be equal.
    if (completed.description.empty()) completed.description = incoming.description;
    if (incoming.description.empty()) incoming.description = completed.description;
    if (!(completed == incoming)) {
      return Errorf("conflicting generation catalog entry %q", family.id);
    }
    stored = std::move(completed);
    return {};
  }

  // The pointer leads into the merged list and can dangle after a later Merge, so Finish looks
  // entries up only when merging is over.
  const T* Find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &(*merged_)[it->second];
  }

 private:
  std::vector<T>* merged_;
  std::map<std::string, size_t> index_;
};

Error CheckQueuePolicy(const QueuePolicy& policy) {
  // A limit per target makes sense only when the queue is split by connection, so plugin scope is
  // refused with it.
  if (policy.target_limit && policy.scope != kQueueScopeConnection) {
    return Error("target limits require connection queue scope");
  }
  if ((policy.scope != kQueueScopePlugin && policy.scope != kQueueScopeConnection) ||
      policy.max_concurrent < 0 || policy.max_concurrent > kMaxQueueLimit) {
    return Error(
        "queue policy requires plugin/connection scope and 0\u2013128 concurrent slots (0 means "
        "unlimited)");
  }
  return {};
}

bool DeclaresRoute(const ModelCatalog& catalog, const std::string& route_id) {
  for (const ModelRoute& route : catalog.routes) {
    if (route.id == route_id) return true;
  }
  return false;
}

Error CheckRouteQueuePolicies(const Plugin& plugin) {
  for (const auto& [route_id, policy] : plugin.route_queue_policies) {
    if (!DeclaresRoute(plugin.catalog, route_id)) {
      return Errorf("queue policy route %q must be declared by plugin %q", route_id, plugin.id);
    }
    // Here 0 does not mean unlimited by itself, as it does in the plug-in's own policy; the mode
    // must say so. Limited with 0 fails, unlimited with 5 fails, limited with 1 to 128 passes.
    const bool limited = policy.limit_mode == kLimitModeLimited && policy.max_concurrent >= 1 &&
                         policy.max_concurrent <= kMaxQueueLimit;
    const bool unlimited = policy.limit_mode == kLimitModeUnlimited && policy.max_concurrent == 0;
    if (!limited && !unlimited) {
      return Errorf("route %q queue policy requires an explicit mode and valid limit", route_id);
    }
    if (policy.rate_limit) {
      const QueueRateLimit& rate = *policy.rate_limit;
      const bool unit_ok = rate.unit == "RPS" || rate.unit == "RPM" || rate.unit == "IPM";
      if (rate.value < 1 || rate.value > kMaxRateLimitValue || !unit_ok) {
        return Errorf("route %q has an invalid rate limit", route_id);
      }
    }
  }
  return {};
}

// Returns an empty optional for a plug-in without a source. Otherwise the result holds a copy with
// its durations settled, so later code need not treat zero specially.
Result<std::optional<CatalogSourceState>> FreezeCatalogSource(const Plugin& plugin) {
  if (plugin.catalog_source && plugin.catalog_partitions) {
    return Error("plugin must choose a catalog source or catalog partitions");
  }
  if (!plugin.catalog_source) return std::optional<CatalogSourceState>();
  CatalogSource source = *plugin.catalog_source;
  if (!source.load || source.refresh_interval.count() < 0 || source.refresh_timeout.count() < 0) {
    return Error("catalog source requires a loader and non-negative durations");
  }
  if (source.refresh_interval.count() == 0) source.refresh_interval = kDefaultRefreshInterval;
  if (source.refresh_timeout.count() == 0) source.refresh_timeout = kDefaultRefreshTimeout;
  CatalogSourceState state;
  state.status.plugin_id = plugin.id;
  state.status.label = source.label;
  state.status.state = "pending";
  // Static routes count as a snapshot. If the first load then fails, MarkFailed reports "stale"
  // and not "unavailable", since those routes are still served.
  state.status.has_snapshot = !plugin.catalog.routes.empty();
  state.status.route_count = static_cast<int64_t>(plugin.catalog.routes.size());
  state.source = std::move(source);
  return std::optional<CatalogSourceState>(std::move(state));
}

Error CheckTextStreamDeclaration(const Plugin& plugin) {
  const auto& ids = plugin.catalog.text_stream_routes;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // The set holds views into the plug-in's own list, which outlives it. A repeated id makes
    // insert report false.
    if (!seen.insert(id).second) {
      return Errorf("plugin %q has an invalid text stream declaration", plugin.id);
    }
  }
  // One direction only: a factory without declared routes is accepted, declared routes without a
  // factory are not.
  if (!ids.empty() && !plugin.create_text_stream) {
    return Errorf("plugin %q has an invalid text stream declaration", plugin.id);
  }
  return {};
}

Error CheckSetupSecrets(const Plugin& plugin) {
  if (!plugin.setup) return {};
  for (const SetupField& field : plugin.setup->fields) {
    if (field.kind != kSetupFieldSecret) continue;
    bool declared = false;
    // Only the plug-in's own credentials count. A route's auth_keys are looser: Finish resolves
    // them against the credentials of all plug-ins.
    for (const CredentialSpec& spec : plugin.credentials)
      declared |= spec.id == field.credential_id;
    if (!declared) return Error("setup secret references an undeclared plugin credential");
  }
  return {};
}

bool IsTextStreamRoute(const Plugin& plugin, const std::string& route_id) {
  for (const std::string& id : plugin.catalog.text_stream_routes) {
    if (id == route_id) return true;
  }
  return false;
}

Error CheckRouteCapability(const Plugin& plugin, const ModelRoute& route) {
  // Listing a non-async route as a text stream is enough to make it runnable without a create
  // hook. That relies on CheckTextStreamDeclaration having already proved that the stream factory
  // exists, so Add calls it first.
  const bool runnable = route.async ? plugin.async.has_value()
                                    : (plugin.create || IsTextStreamRoute(plugin, route.id));
  if (!runnable) return Errorf("route %q has no matching execution capability", route.id);
  if (route.pricing) {
    PLUVO_TRY(route.pricing->Validate());
    if (!plugin.estimate) return Error("route pricing has no estimate executor");
  }
  return {};
}

Error CheckParams(const ModelRoute& route) {
  std::set<std::string_view> names;
  for (const ParamSpec& param : route.params) {
    // The name set is local to one route, so two routes may use the same parameter name.
    if (TrimSpace(param.name).empty() || !names.insert(param.name).second) {
      return Errorf("route %q has an empty or duplicate parameter %q", route.id, param.name);
    }
    if (param.type != "text" && param.type != "number" && param.type != "select" &&
        param.type != "boolean") {
      return Errorf("route %q parameter %q has unsupported type %q", route.id, param.name,
                    param.type);
    }
    if (param.type == "select" && param.options.empty()) {
      return Errorf("route %q parameter %q has no options", route.id, param.name);
    }
    // Bounds are compared only when both are given. Equal bounds are valid and leave one permitted
    // value.
    if (param.min && param.max && *param.min > *param.max) {
      return Errorf("route %q parameter %q has invalid bounds", route.id, param.name);
    }
  }
  return {};
}

// Single use: Add for each plug-in, then Finish, then Take. Add writes into merged_ as it goes and
// does not undo that on an error, so after any failure the whole object must be dropped, as
// MergePlugins does. Copying or moving a Merger would leave its lists pointing into the old
// object.
class Merger {
 public:
  Merger()
      : families_(&merged_.catalog.families),
        versions_(&merged_.catalog.versions),
        providers_(&merged_.catalog.providers),
        credentials_(&merged_.credentials) {}

  Error Add(const Plugin& input) {
    if (TrimSpace(input.id).empty() ||
        (!input.create && !input.async && !input.create_text_stream)) {
      return Error("generation plugin requires an ID and factory");
    }
    if (merged_.plugins.count(input.id) != 0) {
      return Errorf("duplicate generation plugin %q", input.id);
    }
    // Source status is produced by the registry's own loads; a plug-in that supplies it is
    // refused.
    if (!input.catalog.sources.empty()) {
      return Error("catalog source status belongs to the registry");
    }
    auto plugin = std::make_shared<Plugin>(input);  // deep copy; hooks stay shared
    PLUVO_TRY(ValidateConcurrencyKinds(plugin->concurrency_kinds));
    PLUVO_ASSIGN_OR_RETURN(plugin->setup, FreezeSetup(input.setup));
    if (plugin->queue_policy) PLUVO_TRY(CheckQueuePolicy(*plugin->queue_policy));
    PLUVO_TRY(CheckRouteQueuePolicies(*plugin));
    PLUVO_ASSIGN_OR_RETURN(std::optional<CatalogSourceState> source, FreezeCatalogSource(*plugin));
    if (source) {
      // The settled durations go back into the plug-in record, because RefreshSource loads through
      // that record. This copy must come before the next line moves the source away.
      plugin->catalog_source = source->source;
      merged_.sources.emplace(plugin->id, std::move(*source));
    }
    merged_.order.push_back(plugin->id);
    // Keeps each plug-in's catalog separately, so one of them can later be replaced and the whole
    // set merged again.
    merged_.catalogs.emplace(plugin->id, plugin->catalog);
    if (plugin->async && (plugin->async->state_version < 1 || !plugin->async->create)) {
      return Error("async plugin requires a state version and factory");
    }
    merged_.plugins.emplace(plugin->id, plugin);
    PLUVO_TRY(CheckTextStreamDeclaration(*plugin));
    for (const CredentialSpec& spec : plugin->credentials) {
      if (spec.prefer_fresh_login && spec.credential_kind != "oauth") {
        return Error("fresh login preference requires an OAuth credential");
      }
      // Credentials are shared like catalog entries: two plug-ins may declare the same id if the
      // declarations are equal.
      PLUVO_TRY(credentials_.Merge(spec));
    }
    PLUVO_TRY(CheckSetupSecrets(*plugin));
    for (const ModelFamily& family : plugin->catalog.families) {
      PLUVO_TRY(families_.MergeFamily(family));
    }
    for (const ModelVersion& version : plugin->catalog.versions)
      PLUVO_TRY(versions_.Merge(version));
    for (const ProviderInfo& provider : plugin->catalog.providers) {
      PLUVO_TRY(providers_.Merge(provider));
    }
    PLUVO_TRY(AddRoutes(*plugin));
    return {};
  }

  // The checks that need every record merged first.
  Error Finish() {
    // Waiting until all records are in makes plug-in order irrelevant here: a route of the first
    // plug-in may use a family or credential that only the last one declares.
    for (const ModelRoute& route : merged_.catalog.routes) {
      for (const std::string& key : route.auth_keys) {
        if (!credentials_.Find(key)) {
          return Errorf("route %q references undeclared credential %q", route.id, key);
        }
      }
      const ModelFamily* family = families_.Find(route.family_id);
      const ModelVersion* version = versions_.Find(route.version_id);
      // The pointers are tested before they are read. Route, version and family must then agree:
      // the version belongs to the route's family, and all three have the same kind. An image
      // route on a text version, for example, is refused.
      if (!family || !version || !providers_.Find(route.provider) ||
          version->family_id != family->id || route.kind != family->kind ||
          route.kind != version->kind) {
        return Errorf("generation route %q has inconsistent catalog references", route.id);
      }
      if (route.execution_budget) PLUVO_TRY(route.execution_budget->Validate());
      PLUVO_TRY(CheckParams(route));
    }
    return {};
  }

  // Moves the result out, so the Merger must not be used afterwards.
  MergedPlugins Take() { return std::move(merged_); }

 private:
  Error AddRoutes(const Plugin& plugin) {
    std::set<std::string_view> own;
    for (const ModelRoute& route : plugin.catalog.routes) {
      PLUVO_TRY(CheckRouteCapability(plugin, route));
      // This map already holds the routes of earlier plug-ins and the earlier routes of this one,
      // so both kinds of duplicate are caught.
      if (merged_.routes.count(route.id) != 0) {
        return Errorf("duplicate generation route %q", route.id);
      }
      if (TrimSpace(route.id).empty() || route.adapter.empty()) {
        return Error("generation route requires an ID and adapter");
      }
      // Lookup map, owner map and ordered list are filled together and must keep the same set of
      // ids.
      merged_.routes.emplace(route.id, route);
      merged_.owners.emplace(route.id, plugin.id);
      merged_.catalog.routes.push_back(route);
      own.insert(route.id);
    }
    // Runs after the loop above so that a declaration may name any of the plug-in's routes. The
    // ownership test must stay first: it fails for an unknown id, for which the iterator is the
    // end and may not be read.
    for (const std::string& id : plugin.catalog.text_stream_routes) {
      auto it = merged_.routes.find(id);
      if (own.count(id) == 0 || it->second.kind != kKindText || it->second.async) {
        return Errorf("text stream route %q must be an owned, non-async text route", id);
      }
      merged_.catalog.text_stream_routes.push_back(id);
    }
    return {};
  }

  // Declared before the lists so that it is constructed before they take pointers into it.
  MergedPlugins merged_;
  SharedEntries<ModelFamily> families_;
  SharedEntries<ModelVersion> versions_;
  SharedEntries<ProviderInfo> providers_;
  SharedEntries<CredentialSpec> credentials_;
};

}  // namespace

// Takes either the whole set or nothing: the first error discards all partial work, and the input
// records are left unchanged. PublishCatalogLocked uses the same function, so a loaded catalog
// meets the same rules as a registered one.
Result<MergedPlugins> MergePlugins(const std::vector<Plugin>& plugins) {
  Merger merger;
  for (const Plugin& plugin : plugins) PLUVO_TRY(merger.Add(plugin));
  PLUVO_TRY(merger.Finish());
  return merger.Take();
}

}  // namespace pluvo::generationengine::runtime::internal
