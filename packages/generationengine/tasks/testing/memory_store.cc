/*
 * Keeps task records in a map behind one mutex and applies the revision rules to writes. Calls
 * that take a context check it first, then their arguments, and only then lock and look at
 * closed_. A record enters through Create at revision 1 and moves on by exactly one with each
 * Update; a write that breaks these rules gets ErrRevisionConflict and changes nothing.
 */
#include "packages/generationengine/tasks/testing/memory_store.h"

#include <algorithm>
#include <limits>

#include "packages/base/json.h"

namespace pluvo::generationengine::tasks::testing {
namespace {

// Orders are unsigned but must fit a signed 64-bit integer; Update holds revisions to the same
// bound.
constexpr uint64_t kMaxOrder = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// 256 shifted left by 20 is 268435456 bytes.
constexpr size_t kStorageLimit = size_t{256} << 20;

Error Closed() { return Error("plugin execution store is closed"); }

// Zero is refused because RecoveryPage returns orders strictly above its start, and a walk starts
// at 0.
bool OrderInRange(uint64_t order) { return order >= 1 && order <= kMaxOrder; }

// The record, its result and its saved input are stored apart; together they must fit.
Error CheckSize(const Task& task) {
  // The copy loses its result and input so that each part is encoded and counted once.
  Task bare = task;
  bare.result.reset();
  bare.pending.reset();
  Result<std::string> record = json::MarshalChecked(bare);
  Result<std::string> result = json::MarshalChecked(task.result);
  Result<std::string> pending = json::MarshalChecked(task.pending);
  // Sizes are read only when all three encodings succeeded; a failed encoding and an oversized
  // record give the same error.
  if (!record.ok() || !result.ok() || !pending.ok() ||
      record->size() + result->size() + pending->size() > kStorageLimit) {
    return Error("plugin execution cannot be encoded within storage limit");
  }
  return {};
}

}  // namespace

Error MemoryStore::Create(const Context& ctx, const Task& task) {
  if (ctx.Done()) return ctx.Err();
  if (task.version != kTaskVersion || task.id.empty() || task.revision != 1 ||
      !OrderInRange(task.queue_order)) {
    return ErrRevisionConflict();
  }
  PLUVO_TRY(CheckSize(task));
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  // emplace leaves an existing record untouched, so a duplicate id is a conflict and not an
  // overwrite.
  if (!tasks_.emplace(task.id, task).second) return ErrRevisionConflict();
  return {};
}

Result<Task> MemoryStore::Get(const Context& ctx, const std::string& id) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return ErrTaskNotFound();
  return it->second;
}

Result<std::vector<Task>> MemoryStore::List(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  std::vector<Task> out;
  out.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) out.push_back(task);  // ordered by id
  return out;
}

Error MemoryStore::Update(const Context& ctx, const Task& task, uint64_t expected_revision) {
  if (ctx.Done()) return ctx.Err();
  // The bound is tested before 1 is added. With expected revision 1 the new record must carry 2.
  if (task.version != kTaskVersion || task.id.empty() || expected_revision >= kMaxOrder ||
      task.revision != expected_revision + 1 || !OrderInRange(task.queue_order)) {
    return ErrRevisionConflict();
  }
  PLUVO_TRY(CheckSize(task));
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  auto it = tasks_.find(task.id);
  // The queue order is fixed at creation; an update can't move a task in the line.
  if (it == tasks_.end() || it->second.revision != expected_revision ||
      it->second.queue_order != task.queue_order) {
    return ErrRevisionConflict();
  }
  it->second = task;
  ++updates_;
  return {};
}

Result<bool> MemoryStore::Busy(const Context& ctx, const BusyFilter& filter) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (closed_) return Closed();  // a caller that sees the error treats it as busy
  for (const auto& [id, task] : tasks_) {
    // The qualifier is needed: inside this method a plain Busy would find the member.
    if (tasks::Busy(task) && Matches(filter, task)) return true;
  }
  return false;
}

Result<uint64_t> MemoryStore::RecoveryHighWater(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  uint64_t high = 0;
  // Finished tasks count too, unlike in RecoveryPage; an empty store gives 0.
  for (const auto& [id, task] : tasks_) high = std::max(high, task.queue_order);
  return high;
}

Result<std::vector<Task>> MemoryStore::RecoveryPage(const Context& ctx, uint64_t after, int limit) {
  if (ctx.Done()) return ctx.Err();
  if (limit < 1 || limit > kMaxRecoveryPage) return Error("recovery page limit must be 1-256");
  std::lock_guard lock(mu_);
  if (closed_) return Closed();
  std::vector<Task> page;
  for (const auto& [id, task] : tasks_) {
    if (task.queue_order > after && Recoverable(task)) page.push_back(task);
  }
  // The map is ordered by id, so sorting must come before the cut, or low orders could be dropped
  // and then skipped by the next page.
  std::sort(page.begin(), page.end(),
            [](const Task& a, const Task& b) { return a.queue_order < b.queue_order; });
  if (page.size() > static_cast<size_t>(limit)) page.resize(limit);
  return page;
}

void MemoryStore::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void MemoryStore::Put(const Task& task) {
  std::lock_guard lock(mu_);
  // Replaces a record with the same id and isn't counted in updates_.
  tasks_[task.id] = task;
}

}  // namespace pluvo::generationengine::tasks::testing
