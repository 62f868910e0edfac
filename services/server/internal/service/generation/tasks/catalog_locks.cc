// The store's locking operations over the catalog gates. Each takes its gates in one
// sorted acquire, replays the journal of every project it names, and hands the replays'
// events to the unlock, which publishes them once the gates are let go. The store lock is
// never held while a gate is awaited.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {

// Serializes catalog work per project and per task. A caller gets an Unlock that holds the gates
// until it is run. Because a task or conversation can change projects before its gates are won,
// the record and conversation locks read the projects, acquire, replay, read again, and start over
// when the gates no longer fit. Where no catalog resolver is set, the exclusive store lock stands
// in for the gates. Running release() frees the gates and yields the collected events, which are
// published afterwards, so listeners run with these gates already free.
Service::Unlock Service::MakeGateUnlock(CatalogGateRelease release) const {
  return [this, release = std::move(release)] { PublishCatalogEvents(release()); };
}

Result<Service::Unlock> Service::LockCatalogMutation(const Context& ctx,
                                                     const std::vector<std::string>& ids) const {
  if (init_err_) return init_err_;
  if (!HasCatalogResolver()) {
    shared_->mu.lock();
    // The unlock holds its own reference to the shared state, so the mutex lives at least as long
    // as the unlock does.
    return Unlock([shared = shared_] { shared->mu.unlock(); });
  }
  PLUVO_ASSIGN_OR_RETURN(CatalogGateRelease release,
                         shared_->gates.Acquire(ctx, CatalogScopeKeys(ids)));
  for (const std::string& id : ids) {
    if (Error err = RecoverCatalogMutationsLocked(ctx, domain::CleanProjectID(id))) {
      // Replays of earlier ids may have succeeded and left events. Releasing and publishing here
      // keeps those events from being lost with the failed lock.
      PublishCatalogEvents(release());
      return err;
    }
  }
  return MakeGateUnlock(std::move(release));
}

// Locks the project that scope_reader reports, the caller's project if it names one, and
// extra_key. The scope is read once to choose the gates and once more while holding them; only an
// unchanged answer proves that the right gates are held.
Result<Service::Unlock> Service::LockCatalogRecordContext(
    const Context& ctx, std::string_view project_id, std::string extra_key,
    const std::function<Result<std::string>()>& scope_reader) const {
  if (init_err_) return init_err_;
  // With the single store lock there is no gate to choose, so neither scope_reader nor extra_key
  // is needed.
  if (!HasCatalogResolver()) return LockCatalogMutation(ctx, {std::string(project_id)});
  PLUVO_ASSIGN_OR_RETURN(std::string scope, scope_reader());
  // A task can move to another project while the caller waits: lock again under the new one.
  for (;;) {
    std::vector<std::string> projects = {scope};
    if (std::string cleaned = domain::CleanProjectID(project_id); !cleaned.empty()) {
      projects.push_back(cleaned);
    }
    std::vector<std::string> keys = CatalogScopeKeys(projects);
    if (!extra_key.empty()) keys.push_back(extra_key);
    // Every pass asks for the full set of keys at once. Adding the new project's gate to gates
    // already held would break the sorted order that keeps two callers from waiting on each other.
    PLUVO_ASSIGN_OR_RETURN(CatalogGateRelease release, shared_->gates.Acquire(ctx, keys));
    Error err;
    for (const std::string& project : projects) {
      if ((err = RecoverCatalogMutationsLocked(ctx, project))) break;
    }
    if (err) {
      PublishCatalogEvents(release());
      return err;
    }
    Result<std::string> again = scope_reader();
    if (again.ok() && *again == scope) return MakeGateUnlock(std::move(release));
    // All gates go before the next pass. If the first read gave c1 and this one gives c2, the next
    // pass locks c2 and leaves c1 free for others.
    PublishCatalogEvents(release());
    if (!again.ok()) return again.error();
    scope = std::move(*again);
  }
}

Result<std::string> Service::TaskCatalogScope(std::string_view task_id) const {
  Result<repository::generationstore::GenerationTaskModel> row =
      repo_->GetGenerationTask(Context::Background(), task_id);
  if (!row.ok()) {
    // A task that is not stored yet has the empty scope and is no error, so its lock can be taken
    // before the first write.
    if (repository::IsRecordNotFound(row.error())) return std::string();
    return row.error();
  }
  return domain::CleanProjectID(strings::TrimSpace(row->project_id.value_or("")));
}

Result<Service::Unlock> Service::LockTaskCatalogMutation(std::string_view task_id) const {
  const std::string id(task_id);
  // No project is passed, so the gates come from the stored task alone: its current project and
  // the task key.
  return LockCatalogRecordContext(Context::Background(), "", CatalogTaskKey(id),
                                  [this, id] { return TaskCatalogScope(id); });
}

Result<Service::Unlock> Service::LockRequestedCatalogMutationContext(
    const Context& ctx, std::string_view project_id, std::string_view source_task_id,
    std::string_view task_id) const {
  // The source task wins over the task itself. With " " and "t1" the lock is for t1; with both
  // blank only the project is locked.
  std::string id = strings::TrimSpaceCopy(source_task_id);
  if (id.empty()) id = strings::TrimSpaceCopy(task_id);
  if (id.empty()) return LockCatalogMutation(ctx, {std::string(project_id)});
  return LockCatalogRecordContext(ctx, project_id, CatalogTaskKey(id),
                                  [this, id] { return TaskCatalogScope(id); });
}

// Called with the store lock held and returns with it held on every path. In between the lock is
// dropped, so whatever the caller read earlier may have changed. The body runs under the gates
// without the store lock, and may take it and keep it. Events are appended for the caller to
// publish, since publishing here would happen under the lock.
Error Service::WithCatalogMutationLocked(Lock& lock, const Context& ctx,
                                         const std::vector<std::string>& project_ids,
                                         std::string_view task_id,
                                         std::vector<GenerationCatalogEvent>* events,
                                         const std::function<Error()>& body) const {
  lock.unlock();
  std::vector<std::string> keys = CatalogScopeKeys(project_ids);
  keys.push_back(CatalogTaskKey(task_id));
  Result<CatalogGateRelease> release = shared_->gates.Acquire(ctx, std::move(keys));
  if (!release.ok()) {
    lock.lock();
    return release.error();
  }
  Error err = body();
  std::vector<GenerationCatalogEvent> more = (*release)();
  events->insert(events->end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  // The body may have returned with the lock already taken, and locking it twice would throw.
  if (!lock.owns_lock()) lock.lock();
  return err;
}

// Collects the projects of the stored tasks and of the preparations still under way, which have a
// project before any row does. The preparations are shared state, so the store lock must be held.
// The set removes duplicates: tasks in c1 and c1 plus a preparation in c2 give c1 and c2.
Result<std::vector<std::string>> Service::ConversationProjectsLocked(
    std::string_view conversation_id) const {
  const std::string id = strings::TrimSpaceCopy(conversation_id);
  PLUVO_ASSIGN_OR_RETURN(auto tasks,
                         repo_->ListAllGenerationTasksByConversation(Context::Background(), id));
  std::set<std::string> projects;
  for (const auto& task : tasks) {
    projects.insert(domain::CleanProjectID(strings::TrimSpace(task.project_id.value_or(""))));
  }
  for (const auto& [task_id, preparation] : shared_->preparations) {
    if (preparation->conversation_id == id) {
      projects.insert(domain::CleanProjectID(preparation->project_id));
    }
  }
  return std::vector<std::string>(projects.begin(), projects.end());
}

// Entered and left with the store lock held, on success and on error. The lock is dropped while
// gates are awaited, so the conversation may gain projects meanwhile and the list has to be built
// again afterwards.
Result<Service::Unlock> Service::LockConversationCatalogsLocked(
    Lock& lock, std::string_view conversation_id) const {
  // The caller's store lock is enough without gates, so the unlock has nothing to do.
  if (!HasCatalogResolver()) return Unlock([] {});
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> projects,
                         ConversationProjectsLocked(conversation_id));
  for (;;) {
    lock.unlock();
    const Context background = Context::Background();
    Result<CatalogGateRelease> release =
        shared_->gates.Acquire(background, CatalogScopeKeys(projects));
    Error err = release.ok() ? Error() : release.error();
    if (release.ok()) {
      for (const std::string& project : projects) {
        if ((err = RecoverCatalogMutationsLocked(background, project))) break;
      }
    }
    lock.lock();
    // Gives the gates back before a retry or an error. The store lock is dropped around it so that
    // listeners run without it.
    auto let_go = [&] {
      if (!release.ok()) return;
      lock.unlock();
      PublishCatalogEvents((*release)());
      lock.lock();
    };
    if (err) {
      let_go();
      return err;
    }
    Result<std::vector<std::string>> again = ConversationProjectsLocked(conversation_id);
    if (!again.ok()) {
      let_go();
      return again.error();
    }
    // It is enough that the gates held cover the new list. Holding c1 and c2 when only c1 is left
    // is accepted; holding c1 when c2 has joined means another pass.
    const bool covered = std::all_of(again->begin(), again->end(), [&](const std::string& p) {
      return std::find(projects.begin(), projects.end(), p) != projects.end();
    });
    if (covered) return MakeGateUnlock(std::move(*release));
    let_go();
    projects = std::move(*again);
  }
}

}  // namespace pluvo::service::generation::tasks
