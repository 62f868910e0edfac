/*
 * Opens each project's catalog at most once, shares the service among callers, and closes it on
 * suspension or shutdown. Two locks work together: mu_ is held briefly for the maps and the closed
 * flag, while an entry's gate covers its service through slow work such as opening. No gate is
 * waited for while mu_ is held, though mu_ may be taken with a gate held. A suspension keeps the
 * gate until its resume function runs, so Close and callers already queued wait for that.
 */
#include "services/server/internal/service/assetcatalog/legacy/catalog_manager.h"

#include <atomic>

#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::service::assetcatalog::legacy {

namespace {
// Comes from Prepare's first check alone; a caller already waiting at a gate when the manager
// closes gets ErrCatalogConflict.
const Error kErrManagerClosed = Sentinel("asset catalog closed", ErrorKind::kUnavailable);
}  // namespace

// A flag with a condition variable, because std::mutex must be unlocked by the thread that locked
// it and a suspension may end on another.
void Manager::Gate::Lock() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [&] { return !held_; });
  held_ = true;
}

void Manager::Gate::Unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  free_.notify_one();
}

Manager::~Manager() = default;

// Call with mu_ held. Entries are never erased and each has its own allocation, so the pointer
// stays good after mu_ is released, as long as the manager lives.
Manager::Entry* Manager::EntryLocked(const std::string& project_id) {
  auto it = entries_.find(project_id);
  if (it == entries_.end()) it = entries_.emplace(project_id, std::make_unique<Entry>()).first;
  return it->second.get();
}

Result<std::shared_ptr<Service>> Manager::Prepare(const Context& ctx, std::string_view project_id,
                                                  RebuildReport* report) {
  const std::string id(project_id);
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return kErrManagerClosed;
    if (suspended_.contains(id)) return domain::ErrCatalogConflict;
    entry = EntryLocked(id);
  }
  entry->gate.Lock();
  OnExit release([gate = &entry->gate] { gate->Unlock(); });
  {
    // Checked again because a suspension or Close may have begun during the wait; otherwise a
    // catalog could be opened after Close had already passed this entry.
    std::lock_guard lock(mu_);
    if (closed_ || suspended_.contains(id)) return domain::ErrCatalogConflict;
  }
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<Service> service, OpenLocked(ctx, id, entry));
  if (report != nullptr) *report = entry->report;
  return service;
}

Result<std::shared_ptr<Service>> Manager::OpenLocked(const Context& ctx,
                                                     const std::string& project_id, Entry* entry) {
  PLUVO_ASSIGN_OR_RETURN(LocatedScope located, location_(ctx, project_id));
  if (entry->service) {
    // A project that now maps to another catalog keeps its open one untouched.
    if (!(located.scope == entry->service->Scope())) return domain::ErrCatalogConflict;
    return entry->service;
  }
  // The callback locates the project anew on each call and yields a root only while the scope is
  // unchanged. It captures copies, so it does not need the manager to be alive.
  auto opened = Service::Open(ctx, located.root, located.scope, projection_,
                              [location = location_, project_id,
                               scope = located.scope](const Context& c) -> Result<std::string> {
                                PLUVO_ASSIGN_OR_RETURN(LocatedScope again, location(c, project_id));
                                if (!(again.scope == scope)) return domain::ErrCatalogConflict;
                                return again.root;
                              });
  if (!opened.ok()) return Errorf("opening catalog: %w", opened.error());
  std::shared_ptr<Service> service = std::move(opened).value();
  // Set only after a successful open, so a failed attempt leaves the entry empty and the next call
  // tries again.
  entry->service = service;
  return service;
}

Result<std::shared_ptr<Service>> Manager::Resolve(const Context& ctx, std::string_view project_id) {
  return Prepare(ctx, project_id);
}

Result<std::shared_ptr<Service>> Manager::Loaded(const Context& ctx, std::string_view project_id) {
  return Prepare(ctx, project_id);
}

Result<Manager::ResumeFunc> Manager::SuspendProject(std::string_view project_id) {
  if (!domain::ValidCatalogID(project_id)) return domain::ErrInvalidCatalogData;
  const std::string id(project_id);
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || suspended_.contains(id)) return domain::ErrCatalogConflict;
    // Marked before waiting at the gate, so new Prepare calls are refused at once, while an open
    // already under way finishes and is closed below.
    suspended_.insert(id);
    entry = EntryLocked(id);
  }
  entry->gate.Lock();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The mark is erased before the gate opens, so a caller queued at the gate passes its second
  // check. It captures the manager and the entry by pointer, so the manager must outlive it.
  ResumeFunc resume = [this, id, entry, done] {
    if (done->exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      suspended_.erase(id);
    }
    entry->gate.Unlock();
  };
  if (entry->service) {
    Error err = entry->service->Close();
    entry->service.reset();
    entry->report = {};
    if (err) {
      // A failed close still drops the service and lifts the suspension, so the next Prepare opens
      // a new one.
      resume();
      return err;
    }
  }
  return resume;
}

Error Manager::Close() {
  std::vector<Entry*> entries;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // With closed_ set no entry can be added, so this list is complete. The gates are waited for
    // without mu_, which a resume function needs before it can unlock its gate.
    for (auto& [id, entry] : entries_) entries.push_back(entry.get());
  }
  std::vector<Error> errs;
  for (Entry* entry : entries) {
    entry->gate.Lock();
    if (entry->service) {
      if (Error err = entry->service->Close()) errs.push_back(err);
      entry->service.reset();
    }
    entry->gate.Unlock();
  }
  return errs.empty() ? Error() : Join(errs);
}

}  // namespace pluvo::service::assetcatalog::legacy
