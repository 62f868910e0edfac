/*
 * Forwards task store calls to an inner store and turns a throw into an ordinary error. The public
 * calls run their work as a lambda inside Fenced, which logs the failure and sets a flag that
 * stays set. Busy and recovery questions go to the inner store's own interface if it has one, and
 * are otherwise computed from a full List.
 */
#include "services/server/internal/service/generationplugins/isolated_store.h"

#include <algorithm>
#include <exception>

#include "packages/base/log.h"

namespace pluvo::service::generationplugins::internal {
namespace {

using generationengine::tasks::Task;

const Error& ErrStorePanicked() {
  static const Error err = Sentinel("plugin execution store failed", ErrorKind::kInternal);
  return err;
}

}  // namespace

// inner_ is declared before the two pointers, so it is already set when they are derived from it.
// They point into the object inner_ owns and are null where it lacks that interface.
IsolatedStore::IsolatedStore(std::shared_ptr<generationengine::tasks::Store> inner)
    : inner_(std::move(inner)),
      busy_(dynamic_cast<generationengine::tasks::BusyStore*>(inner_.get())),
      recovery_(dynamic_cast<generationengine::tasks::RecoveryStore*>(inner_.get())) {}

// An error that call returns normally passes through without touching the flag; just a throw sets
// it. The closing return relies on an Error converting to whichever result type the operation has.
template <typename F>
auto IsolatedStore::Fenced(const char* operation, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    panicked_.store(true);
    Log().Error("plugin execution store panic isolated",
                {{"operation", operation}, {"panic", e.what()}});
  } catch (...) {
    panicked_.store(true);
    Log().Error("plugin execution store panic isolated", {{"operation", operation}});
  }
  return ErrStorePanicked();
}

Error IsolatedStore::Create(const Context& ctx, const Task& task) {
  return Fenced("create", [&] { return inner_->Create(ctx, task); });
}

Result<Task> IsolatedStore::Get(const Context& ctx, const std::string& id) {
  return Fenced("get", [&] { return inner_->Get(ctx, id); });
}

Result<std::vector<Task>> IsolatedStore::List(const Context& ctx) {
  return Fenced("list", [&] { return inner_->List(ctx); });
}

Error IsolatedStore::Update(const Context& ctx, const Task& task, uint64_t expected_revision) {
  return Fenced("update", [&] { return inner_->Update(ctx, task, expected_revision); });
}

Result<bool> IsolatedStore::Busy(const Context& ctx,
                                 const generationengine::tasks::BusyFilter& filter) {
  // The return type is spelled out because the branches yield different types: a Result, a
  // propagated error and a plain bool.
  return Fenced("busy", [&]() -> Result<bool> {
    if (busy_) return busy_->Busy(ctx, filter);
    PLUVO_ASSIGN_OR_RETURN(std::vector<Task> all, inner_->List(ctx));
    return std::any_of(all.begin(), all.end(), [&](const Task& task) {
      // The namespace is needed: inside this class a bare Busy would name the member function.
      return generationengine::tasks::Busy(task) && generationengine::tasks::Matches(filter, task);
    });
  });
}

Result<uint64_t> IsolatedStore::RecoveryHighWater(const Context& ctx) {
  return Fenced("recovery high water", [&]() -> Result<uint64_t> {
    if (recovery_) return recovery_->RecoveryHighWater(ctx);
    PLUVO_ASSIGN_OR_RETURN(std::vector<Task> all, inner_->List(ctx));
    // With no tasks the mark is 0. Recoverable or not, a task counts: queue orders 3, 9 and 5 give
    // 9.
    uint64_t high = 0;
    for (const Task& task : all) high = std::max(high, task.queue_order);
    return high;
  });
}

Result<std::vector<Task>> IsolatedStore::RecoveryPage(const Context& ctx, uint64_t after,
                                                      int limit) {
  return Fenced("recovery page", [&]() -> Result<std::vector<Task>> {
    if (recovery_) return recovery_->RecoveryPage(ctx, after, limit);
    // This check guards the List fallback; a store with its own recovery interface receives the
    // limit as given.
    if (limit < 1 || limit > generationengine::tasks::kMaxRecoveryPage) {
      return Error("recovery page limit must be 1-256");
    }
    PLUVO_ASSIGN_OR_RETURN(std::vector<Task> all, inner_->List(ctx));
    std::vector<Task> page;
    for (Task& task : all) {
      if (generationengine::tasks::Recoverable(task) && task.queue_order > after) {
        page.push_back(std::move(task));
      }
    }
    // Sorting must precede the cut, or tasks with low queue orders could be dropped. With orders
    // 9, 5, 7 after 2 and limit 2, the page is 5, 7; asking again after 7 gives 9.
    std::sort(page.begin(), page.end(),
              [](const Task& a, const Task& b) { return a.queue_order < b.queue_order; });
    if (page.size() > static_cast<size_t>(limit)) page.resize(limit);
    return page;
  });
}

}  // namespace pluvo::service::generationplugins::internal
