/*
 * Admits one holder at a time per string key and keeps the events queued for a holder until its
 * release. One mutex, mu_, guards the map of gates and the state inside them, and a gate stays in
 * the map only while its user count is above zero. Acquire puts its keys in order, takes them one
 * by one through AcquireOne and folds their releases into one function. A release refers back to
 * the coordinator, which must outlive it, and a gate stays held until its release is called.
 */
#include "services/server/internal/service/generation/tasks/catalog_gates.h"

#include <algorithm>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::service::generation::tasks {

std::string CatalogScopeKey(std::string_view project_id) {
  return "scope:" + domain::CleanProjectID(project_id);
}

std::vector<std::string> CatalogScopeKeys(const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const std::string& id : ids) keys.push_back(CatalogScopeKey(id));
  return keys;
}

std::string CatalogTaskKey(std::string_view task_id) {
  return "task:" + strings::TrimSpaceCopy(task_id);
}

std::string CatalogSelectionKey(std::string_view selection_id) {
  return "selection:" + strings::TrimSpaceCopy(selection_id);
}

Result<CatalogGateRelease> GenerationCatalogCoordinator::Acquire(const Context& ctx,
                                                                 std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  // unique() drops only equal neighbours, hence the sort first; a key left in twice would make
  // this call wait for itself.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<CatalogGateRelease> taken;
  auto release_all = [](std::vector<CatalogGateRelease>& gates) {
    std::vector<GenerationCatalogEvent> events;
    for (auto it = gates.rbegin(); it != gates.rend(); ++it) {
      std::vector<GenerationCatalogEvent> more = (*it)();
      events.insert(events.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    }
    gates.clear();
    return events;
  };
  for (const std::string& key : keys) {
    Result<CatalogGateRelease> one = AcquireOne(ctx, key);
    if (!one.ok()) {
      // Nothing was replayed under these gates yet, so no events are lost here.
      release_all(taken);
      return one.error();
    }
    taken.push_back(std::move(*one));
  }
  return CatalogGateRelease(
      [taken = std::move(taken), release_all]() mutable { return release_all(taken); });
}

void GenerationCatalogCoordinator::LeaveLocked(const std::string& key,
                                               const std::shared_ptr<Gate>& gate) {
  if (--gate->users == 0) scopes_.erase(key);
}

Result<CatalogGateRelease> GenerationCatalogCoordinator::AcquireOne(const Context& ctx,
                                                                    const std::string& key) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    auto& slot = scopes_[key];
    if (!slot) slot = std::make_shared<Gate>();
    gate = slot;
    // Counted before mu_ is let go, so the holder's release cannot erase the entry and let a later
    // caller make a second gate for the same key.
    ++gate->users;
  }
  // Wakes the waiter when its context ends; registered without mu_ held, since it runs at
  // once on this thread for a context that has already ended.
  CancelRegistration wake = ctx.AfterCancel([this, gate] {
    // Taking mu_ keeps this wake-up from falling between the waiter's check and its sleep, where
    // it would be lost.
    std::lock_guard lock(mu_);
    gate->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  gate->cv.wait(lock, [&] { return !gate->held || ctx.Done(); });
  // An ended context wins even if the gate has come free.
  if (ctx.Done()) {
    LeaveLocked(key, gate);
    lock.unlock();
    wake.Stop();
    return ctx.Err();
  }
  gate->held = true;
  lock.unlock();
  wake.Stop();
  return CatalogGateRelease([this, key, gate] {
    std::lock_guard lock(mu_);
    std::vector<GenerationCatalogEvent> events = std::move(gate->events);
    gate->events.clear();
    gate->held = false;
    // All are woken, since a single one might be a waiter whose context ended and who leaves
    // without taking the gate.
    gate->cv.notify_all();
    LeaveLocked(key, gate);
    return events;
  });
}

void GenerationCatalogCoordinator::Enqueue(std::string_view project_id,
                                           GenerationCatalogEvent event) {
  std::lock_guard lock(mu_);
  auto it = scopes_.find(CatalogScopeKey(project_id));
  // With no gate for the project the event is dropped silently.
  if (it != scopes_.end()) it->second->events.push_back(std::move(event));
}

size_t GenerationCatalogCoordinator::GateCount() const {
  std::lock_guard lock(mu_);
  return scopes_.size();
}

int GenerationCatalogCoordinator::Users(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = scopes_.find(key);
  return it == scopes_.end() ? 0 : it->second->users;
}

}  // namespace pluvo::service::generation::tasks
