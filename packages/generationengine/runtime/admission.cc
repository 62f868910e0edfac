// The plug-in set of a running registry: registration and replacement, removal, update
// gates, the admission and counting of every call, and shutdown. Every change builds a
// complete candidate with the registry's full validation and copies it across only when all
// of it is valid. No lock is held while a caller waits or plug-in code runs.
#include <atomic>

#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {

// The caller holds mu_. Lists the present records in registration order without skip, so that
// Unregister can have the remaining set validated as a whole.
std::vector<Plugin> Registry::CurrentRecordsLocked(const std::string& skip) const {
  std::vector<Plugin> records;
  records.reserve(order_.size());
  for (const std::string& id : order_) {
    if (id == skip) continue;
    Plugin record = *plugins_.at(id);
    record.catalog = catalogs_.at(id);  // loaded and partition catalogs survive the rebuild
    records.push_back(std::move(record));
  }
  return records;
}

// Adds a new id at the end or replaces a known one in its place. Each refusal returns before the
// first write to the plug-in set, so a failed call leaves the registered plug-ins as they were.
Error Registry::Register(const Plugin& plugin) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrRegistryClosed();
  const bool replacing = plugins_.count(plugin.id) != 0;
  // A known id is replaced only behind the gate of PreparePluginUpdate and with no call counted:
  // with one call still running the answer is a refusal, after its release the same record is
  // accepted.
  if (replacing && (updating_.count(plugin.id) == 0 || users_[plugin.id] != 0)) {
    return Error("plugin already registered");
  }

  std::vector<Plugin> records;
  records.reserve(order_.size() + 1);
  for (const std::string& id : order_) {
    if (id == plugin.id) {
      // With a, b, c registered and b replaced, the list is a, new b, c, which is why order_ needs
      // no change for a replacement.
      records.push_back(plugin);
      continue;
    }
    Plugin record = *plugins_.at(id);
    record.catalog = catalogs_.at(id);
    records.push_back(std::move(record));
  }
  if (!replacing) records.push_back(plugin);

  PLUVO_ASSIGN_OR_RETURN(internal::MergedPlugins candidate, internal::MergePlugins(records));
  for (const auto& [route_id, owner] : candidate.owners) {
    // history_ outlives removal: a route that b once owned can come back with b but not with c.
    auto first = history_.find(route_id);
    if (first != history_.end() && first->second != owner) {
      return Error("plugin cannot take a former route");
    }
  }

  {
    // The record and the scheduler's notice change under one exclusive hold, so no holder of
    // plugins_mu_ sees one without the other.
    std::unique_lock write(plugins_mu_);
    plugins_[plugin.id] = candidate.plugins.at(plugin.id);
    scheduler_.PluginsChanged();
  }
  if (!replacing) order_.push_back(plugin.id);
  credentials_ = std::move(candidate.credentials);
  catalog_ = std::move(candidate.catalog);
  owners_ = std::move(candidate.owners);
  routes_ = std::move(candidate.routes);
  catalogs_[plugin.id] = std::move(candidate.catalogs.at(plugin.id));
  // The old entry goes first because emplace would keep it, and because the new record may have no
  // source at all.
  sources_.erase(plugin.id);
  if (auto source = candidate.sources.find(plugin.id); source != candidate.sources.end()) {
    sources_.emplace(plugin.id, std::move(source->second));
  }
  if (replacing) {
    std::erase_if(partitions_, [&](const auto& entry) { return entry.first.first == plugin.id; });
  }
  // emplace leaves existing entries alone, so the first owner of a route stays on record.
  for (const auto& [route_id, owner] : owners_) history_.emplace(route_id, owner);
  retiring_.erase(plugin.id);
  CatalogChangedLocked();
  if (auto gate = updating_.find(plugin.id); gate != updating_.end()) {
    // Copied out because erase ends the iterator. Firing comes last, and woken callers need mu_ to
    // go on, so they find the change complete.
    OneShot fired = gate->second;
    updating_.erase(gate);
    fired.Fire();  // waiting calls go on against the new record
  }
  return {};
}

// An answer of removed = false means try again: the plug-in stays registered, marked as retiring.
// An unknown id counts as removed, so a repeated removal succeeds.
Result<UnregisterResult> Registry::Unregister(const std::string& plugin_id) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrRegistryClosed();
  if (updating_.count(plugin_id) != 0) return ErrPluginUpdatePending();
  if (plugins_.count(plugin_id) == 0) return UnregisterResult{.removed = true};
  retiring_.insert(plugin_id);
  if (users_[plugin_id] != 0) return UnregisterResult{.removed = false};

  // Held from the work check through RemovePluginLocked, so the answer still holds when the
  // plug-in's groups are dropped.
  std::unique_lock<SpinMutex> scheduler_lock = scheduler_.Lock();
  if (scheduler_.PluginHasWorkLocked(plugin_id)) return UnregisterResult{.removed = false};
  // Fails when a remaining plug-in needs something of this one, such as a credential; the plug-in
  // then stays registered.
  Result<internal::MergedPlugins> candidate =
      internal::MergePlugins(CurrentRecordsLocked(plugin_id));
  if (!candidate.ok()) return candidate.error();

  {
    std::unique_lock write(plugins_mu_);
    plugins_.erase(plugin_id);
    scheduler_.PluginsChanged();
  }
  catalog_ = std::move(candidate->catalog);
  catalogs_ = std::move(candidate->catalogs);
  owners_ = std::move(candidate->owners);
  routes_ = std::move(candidate->routes);
  order_ = std::move(candidate->order);
  credentials_ = std::move(candidate->credentials);
  sources_.erase(plugin_id);
  std::erase_if(partitions_, [&](const auto& entry) { return entry.first.first == plugin_id; });
  scheduler_.RemovePluginLocked(plugin_id);
  CatalogChangedLocked();
  return UnregisterResult{.removed = true};
}

Result<bool> Registry::PreparePluginUpdate(const std::string& plugin_id) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrRegistryClosed();
  if (plugins_.count(plugin_id) == 0) return true;
  // try_emplace keeps a gate that is already there, so repeated polling for idleness does not cut
  // off callers waiting on it.
  updating_.try_emplace(plugin_id);
  retiring_.insert(plugin_id);
  return users_[plugin_id] == 0;
}

bool Registry::PluginUpdatePending(const std::string& plugin_id) const {
  std::lock_guard lock(mu_);
  return updating_.count(plugin_id) != 0;
}

// Takes back the mark that Unregister left. The mark alone does not stop Begin, which looks only
// at updating_.
void Registry::ResumePlugin(const std::string& plugin_id) {
  std::lock_guard lock(mu_);
  if (updating_.count(plugin_id) != 0) return;  // only Register ends an update
  retiring_.erase(plugin_id);
}

bool Registry::PluginRetiring(const std::string& plugin_id) const {
  std::lock_guard lock(mu_);
  return retiring_.count(plugin_id) != 0;
}

// Admits and counts one call, or waits at the update gate. After the gate fires everything is
// checked again, since another update may already be pending. Each admission needs its release, or
// replacement, removal and Close keep waiting.
Result<CallAdmission> Registry::Begin(const Context& ctx, const std::string& plugin_id) {
  for (;;) {
    OneShot gate;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrRegistryClosed();
      if (ctx.Done()) return ctx.Err();
      auto pending = updating_.find(plugin_id);
      if (pending == updating_.end()) {
        if (plugins_.count(plugin_id) == 0) return ErrPluginNotRegistered();
        // Counted under the same lock as the gate check, so PreparePluginUpdate cannot report idle
        // and miss this call.
        ++users_[plugin_id];
        ++active_;
        auto [call_ctx, cancel] = WithCancel(ctx);
        auto link = std::make_shared<CancelRegistration>(ctx_.AfterCancel([cancel] { cancel(); }));
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto release = [this, plugin_id, cancel, link, once] {
          // A second run would take away another call's count. The closure uses this, so the
          // registry must outlive it.
          if (once->exchange(true)) return;
          link->Stop();
          cancel();
          EndPlugin(plugin_id);
        };
        return CallAdmission{.ctx = call_ctx, .release = std::move(release)};
      }
      gate = pending->second;
    }
    // Wait for the new record, the caller giving up, or the registry closing.
    auto [wait_ctx, stop_waiting] = WithCancel(ctx);
    CancelRegistration on_close = ctx_.AfterCancel([stop_waiting] { stop_waiting(); });
    const bool fired = gate.WaitOrEnd(wait_ctx);
    on_close.Stop();
    stop_waiting();
    // wait_ctx ends for either cause, so the registry's own context is asked first; closing wins
    // when both have ended.
    if (!fired) return ctx_.Done() ? ErrRegistryClosed() : ctx.Err();
  }
}

Result<CallAdmission> Registry::BeginRoute(const Context& ctx, const std::string& route_id) {
  std::string owner;
  {
    std::lock_guard lock(mu_);
    if (auto it = owners_.find(route_id); it != owners_.end()) owner = it->second;
  }
  // Begin takes mu_ itself, hence the copied owner. A route without an owner ends as a plug-in
  // that is not registered.
  return Begin(ctx, owner);
}

void Registry::EndPlugin(const std::string& plugin_id) {
  std::lock_guard lock(mu_);
  EndPluginLocked(plugin_id);
}

void Registry::EndPluginLocked(const std::string& plugin_id) {
  if (auto it = users_.find(plugin_id); it != users_.end() && it->second > 0) --it->second;
  if (active_ > 0) --active_;
  // Before closing, a count of zero is ordinary; only after it does the last release wake Close.
  if (closed_ && active_ == 0) idle_.Fire();
}

Error Registry::Close(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel_();  // ends every admitted call's context
    // With no call running, no release would ever fire the signal.
    if (active_ == 0) idle_.Fire();
  }
  scheduler_.Close();
  // Nothing is admitted any more, so the count only falls and the signal fires once.
  return idle_.WaitOrEnd(ctx) ? Error() : ctx.Err();
}

}  // namespace pluvo::generationengine::runtime
