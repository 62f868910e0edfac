// Conversations for clients: listing, creating, resolving and deleting them. A delete waits
// for the first writes of its tasks and refuses while any task has other work in flight,
// locally or at the provider.
#include <map>
#include <string>
#include <vector>

#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/tasks/conversation_ids.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"

namespace pluvo::service::generation::execution {

namespace dg = domain::generationrecords;

namespace {

bool IsConversationKind(std::string_view kind) {
  return kind == "image" || kind == "video" || kind == "text" || kind == "audio";
}

Error InvalidConversation(std::string_view text) {
  return dg::WrapError(dg::kErrorKindInvalidInput, Errorf("%s", std::string(text).c_str()));
}

// How an account view answers a conversation write the store refused: a project it cannot
// see is missing; an id of its own kept in another scope, or being deleted, is a conflict.
// Anything else is internal.
Error ClassifiedAccountWrite(const Error& err, std::string_view project_id) {
  // The order matters only in that anything unmatched falls through to internal. For a project p1
  // that is not found, the store's own error is replaced by one that names the project.
  if (Is(err, ErrConversationChanged()) ||
      Is(err, repository::generationstore::ErrConversationOwnershipImmutable())) {
    return dg::WrapError(dg::kErrorKindConflict, err);
  }
  if (repository::IsRecordNotFound(err)) {
    return dg::WrapError(dg::kErrorKindNotFound,
                         Errorf("project %q not found", std::string(project_id)));
  }
  return dg::WrapError(dg::kErrorKindInternal, err);
}

// An id another account holds: the caller must pick another.
Error ConversationIDTaken() {
  return dg::WrapError(dg::kErrorKindConflict,
                       Errorf("generation conversation id is already in use"));
}

}  // namespace

// Only the scope is trimmed; the kind is used as given, so callers trim it first.
std::string DefaultConversationID(std::string_view scope_id, std::string_view kind) {
  return tasks::DefaultConversationID(strings::TrimSpace(scope_id), kind);
}

Result<std::vector<GenerationConversationRecord>>
GenerationCoordinator::ListGenerationConversations(std::string_view scope_id,
                                                   std::string_view kind) const {
  if (!store_) return Errorf("generation task service is nil");
  std::string wanted_kind = strings::TrimSpaceCopy(kind);
  // Without a kind a stored conversation is taken as it is; a new one is of images.
  const bool kind_given = !wanted_kind.empty();
  if (!kind_given) wanted_kind = "image";
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<GenerationConversationRecord> listed,
      store_->ListConversations(Context::Background(), strings::TrimSpace(scope_id), wanted_kind));
  std::vector<GenerationConversationRecord> out;
  out.reserve(listed.size());
  // Default conversations are left out, as clients reach those through a scope and a kind and not
  // through an entry in the list.
  for (GenerationConversationRecord& record : listed) {
    if (!record.is_default) out.push_back(std::move(record));
  }
  return out;
}

// Validates the request, settles the id, writes under the mutex and reads the stored record back.
// Every refusal of the request's fields comes before the write, so a rejected request leaves
// nothing in the store.
Result<GenerationConversationRecord> GenerationCoordinator::CreateGenerationConversation(
    const dg::CreateGenerationConversationRequest& request) const {
  std::string scope_id = strings::TrimSpaceCopy(request.scope_id);
  if (scope_id.empty()) scope_id = "studio";
  // The web target keeps conversations inside projects, and only of the kinds it serves.
  if (!account_id_.empty() && (scope::GenerationProjectIDFromScopeID(scope_id).empty() ||
                               (request.kind != "image" && request.kind != "video"))) {
    return dg::WrapError(dg::kErrorKindDenied, Errorf("Web 仅支持项目内图片和视频会话"));
  }
  const std::string kind = strings::TrimSpaceCopy(request.kind);
  if (kind.empty()) return InvalidConversation("generation kind is required");
  if (!IsConversationKind(kind)) return InvalidConversation("unsupported generation kind");
  const std::string title = strings::TrimSpaceCopy(request.title);
  if (title.empty()) return InvalidConversation("generation conversation title is required");
  std::string id = strings::TrimSpaceCopy(request.id);
  if (Error err = CheckConversationIdentity(id)) {
    // For an account, not found here means the id exists but belongs to someone else. A create has
    // to answer that as a conflict, whereas DeleteGenerationConversation answers the same error
    // with false.
    if (!account_id_.empty() && repository::IsRecordNotFound(err)) return ConversationIDTaken();
    return err;
  }
  if (!id.empty()) {
    // Cleaning may change the id or leave nothing of it; from here on only the cleaned form is
    // used, so the client should take the id from the answer.
    id = domain::CleanProjectID(id);
    if (id.empty()) return InvalidConversation("generation conversation id is invalid");
  } else {
    Result<std::string> fresh = store_->NewID("session");
    if (!fresh.ok()) return dg::WrapError(dg::kErrorKindInternal, fresh.error());
    id = *fresh;
  }

  GenerationConversationRecord record{.owner_account_id = account_id_,
                                      .id = id,
                                      .scope_id = scope_id,
                                      .kind = kind,
                                      .title = title};
  {
    // The checks and the write share one hold of the mutex, so a delete cannot start between them.
    // Each step runs only if err is still empty, and so the first failure is the one reported.
    Lock lock(state_->mu);
    Error err = CheckConversationAccountLocked(id);
    // The cleaned id is checked again here: it may be one another account holds.
    if (err && !account_id_.empty() && repository::IsRecordNotFound(err)) {
      return ConversationIDTaken();
    }
    if (!err && state_->conversation_mutations.contains(id)) err = ErrConversationChanged();
    if (!err) err = store_->UpsertConversation(Context::Background(), record);
    if (err && !account_id_.empty()) {
      return ClassifiedAccountWrite(err, scope::GenerationProjectIDFromScopeID(scope_id));
    }
    if (err) {
      return dg::WrapError(
          Is(err, ErrConversationChanged()) ? dg::kErrorKindConflict : dg::kErrorKindInternal, err);
    }
  }
  // Read back for what the store keeps beyond the fields set here. The mutex is already released,
  // so a delete may have removed the conversation by now; the record as submitted is answered
  // then.
  Result<std::optional<GenerationConversationRecord>> stored =
      store_->GetConversation(Context::Background(), id);
  if (!stored.ok()) return dg::WrapError(dg::kErrorKindInternal, stored.error());
  GenerationConversationRecord result = stored->has_value() ? **stored : record;
  // The studio's file-backed conversations keep their transcripts there.
  if (transcripts_) (void)transcripts_->SessionDirectory(result);
  return result;
}

Result<GenerationConversationRecord> GenerationCoordinator::ResolveConversation(
    std::string_view conversation_id, std::string_view scope_id, std::string_view kind) const {
  return ResolveConversationWithScopeFilter(conversation_id, scope_id, kind, true);
}

// With scope_filter, a stored conversation must lie in the requested scope and an unknown id is
// not found. Without it, the scope of a stored conversation is not compared and an unknown id
// resolves to a default conversation, so the answer may describe one that the store does not hold.
Result<GenerationConversationRecord> GenerationCoordinator::ResolveConversationWithScopeFilter(
    std::string_view conversation_id, std::string_view scope_id, std::string_view kind,
    bool scope_filter) const {
  std::string scope = strings::TrimSpaceCopy(scope_id);
  std::string wanted_kind = strings::TrimSpaceCopy(kind);
  // Without a kind a stored conversation is taken as it is; a new one is of images.
  const bool kind_given = !wanted_kind.empty();
  if (!kind_given) wanted_kind = "image";
  if (!IsConversationKind(wanted_kind)) return InvalidConversation("unsupported generation kind");
  const std::string id = strings::TrimSpaceCopy(conversation_id);
  if (scope.empty()) scope = "studio";
  // Answered before the store is touched, so it works without one. A request with nothing filled
  // in gets the default image conversation of "studio".
  if (id.empty()) {
    return GenerationConversationRecord{
        .id = DefaultConversationID(scope, wanted_kind), .scope_id = scope, .kind = wanted_kind};
  }
  if (!store_)
    return dg::WrapError(dg::kErrorKindInternal, Errorf("generation task service is nil"));
  Result<std::optional<GenerationConversationRecord>> stored =
      store_->GetConversation(Context::Background(), id);
  if (!stored.ok()) return dg::WrapError(dg::kErrorKindInternal, stored.error());
  if (stored->has_value()) {
    const GenerationConversationRecord& record = **stored;
    if (scope_filter && record.scope_id != scope) {
      return InvalidConversation("generation conversation scope does not match request scope");
    }
    // wanted_kind is "image" when none was given, so comparing it regardless would refuse a stored
    // video conversation to a caller who never named a kind.
    if (kind_given && record.kind != wanted_kind) {
      return InvalidConversation("generation conversation kind does not match request kind");
    }
    return record;
  }
  if (scope_filter) {
    return dg::WrapError(dg::kErrorKindNotFound, Errorf("generation conversation not found"));
  }
  // A default conversation can be named before it is stored, so its id is kept and the requested
  // scope and kind fill in the rest.
  if (tasks::IsDefaultGenerationConversationID(id)) {
    return GenerationConversationRecord{.id = id, .scope_id = scope, .kind = wanted_kind};
  }
  // Any other unknown id is taken as a session id. The scope derived from it replaces the
  // requested one, and the answer carries the id of that scope's default conversation, not the id
  // asked for.
  const std::string session_scope = scope::ScopeIDForSessionID(id);
  return GenerationConversationRecord{.id = DefaultConversationID(session_scope, wanted_kind),
                                      .scope_id = session_scope,
                                      .kind = wanted_kind};
}

// Begins a mutation of the conversation, checks that nothing but first writes is in flight,
// cancels those and waits for them, checks again and only then deletes. The second check is needed
// because the mutex is let go during the waits and the remote checks. False means there was
// nothing this view could delete.
Result<bool> GenerationCoordinator::DeleteGenerationConversation(
    std::string_view conversation_id) const {
  const std::string id = strings::TrimSpaceCopy(conversation_id);
  if (Error err = CheckConversationIdentity(id)) {
    // Another account's conversation is one this view does not have.
    if (!account_id_.empty() && repository::IsRecordNotFound(err)) return false;
    return err;
  }
  Lock lock(state_->mu);
  PLUVO_TRY(CheckConversationAccountLocked(id));
  if (!account_id_.empty()) {
    PLUVO_ASSIGN_OR_RETURN(std::optional<GenerationConversationRecord> stored,
                           store_->GetConversation(Context::Background(), id));
    if (!stored) return false;
  }
  // PrepareConversation and CreateGenerationConversation look in conversation_mutations, so this
  // entry keeps them away from the id while the mutex is released further down.
  PLUVO_ASSIGN_OR_RETURN(
      HeldContext mutation,
      BeginPluginMutationLocked(lock, Context::Background(), id, state_->conversation_mutations));
  // Declared after lock and so destroyed before it: the release runs with the mutex still held.
  OnExit finish([&mutation] { mutation.release(); });

  // A copy of which execution each first write belongs to. The map of writes changes while the
  // mutex is released, and the second check still has to recognise these tasks once their writes
  // are gone.
  std::map<std::string, std::string> collected;
  for (const auto& [task_id, write] : state_->writes) {
    if (write.initial && write.conversation_id == id) collected[task_id] = write.execution_id;
  }
  PLUVO_TRY(CheckConversationExecutionsLocked(lock, mutation.ctx, id, collected));
  // Done only after the first check has passed, so a delete refused there does not disturb
  // requests that are still preparing. Cancelling ends their contexts; each entry goes when its
  // holder releases it.
  if (auto reservations = state_->conversation_preparations.find(id);
      reservations != state_->conversation_preparations.end()) {
    for (const auto& [token, reservation] : reservations->second) reservation.cancel();
  }
  for (const auto& [task_id, execution_id] : collected) {
    // Looked up afresh for each task, as the mutex was released while waiting for the one before
    // and this write may have ended meanwhile.
    auto write = state_->writes.find(task_id);
    if (write == state_->writes.end()) continue;
    write->second.cancel();
    // Copied out of the map before unlocking, since the entry may be erased during the wait.
    OneShot done = write->second.done;
    lock.unlock();
    (void)done.WaitOrEnd(mutation.ctx);
    lock.lock();
    // The result of the wait is dropped, so this is where a mutation that was itself ended gives
    // up, before anything is deleted.
    if (mutation.ctx.Done()) return mutation.ctx.Err();
  }
  PLUVO_TRY(CheckConversationExecutionsLocked(lock, mutation.ctx, id, collected));
  lock.unlock();
  Result<bool> deleted = store_->DeleteConversation(Context::Background(), id);
  // Taken again so that the mutation is released under the mutex, as it is on the earlier returns.
  lock.lock();
  return deleted;
}

// Entered and left with the lock held, but it lets go in between, so the caller must not rely on
// anything it read from the state before the call. Local work is checked first under the mutex;
// the provider is asked only if that passes.
Error GenerationCoordinator::CheckConversationExecutionsLocked(
    Lock& lock, const Context& mutation_ctx, const std::string& conversation_id,
    const std::map<std::string, std::string>& collected) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<GenerationTaskRecord> listed,
                         store_->ListAllConversationTasks(conversation_id));
  for (const GenerationTaskRecord& task : listed) {
    // First writes into this conversation do not block the delete, which cancels and awaits them
    // itself. Other writes get no such pass.
    if (auto write = state_->writes.find(task.id);
        write != state_->writes.end() && write->second.initial &&
        write->second.conversation_id == conversation_id) {
      continue;
    }
    if (state_->mutations.contains(task.id)) {
      return dg::WrapError(dg::kErrorKindConflict, Error("请先等待任务操作退出，再删除会话"));
    }
    auto known = collected.find(task.id);
    const std::string execution_id = tasks::ExecutionID(task);
    // Say t1 was collected with execution e1. Its record passes if it still has e1, or if it has
    // no execution and failed as not submitted. With e2 it has been started anew and must show
    // that its local work is settled.
    if (known != collected.end() &&
        (execution_id == known->second ||
         (execution_id.empty() && task.error_code == "plugin_not_submitted"))) {
      continue;
    }
    PLUVO_TRY(RequirePluginLocalExecutionSettled(task));
  }
  // The mutex is not held while the provider is asked, which would stall everything else that
  // needs the state. The list is a local copy, so it can still be walked.
  lock.unlock();
  Error remote;
  for (const GenerationTaskRecord& task : listed) {
    auto known = collected.find(task.id);
    // Stricter than the local pass: only an unchanged execution id skips the remote check.
    if (known != collected.end() && known->second == tasks::ExecutionID(task)) continue;
    remote = RequirePluginRemoteExecutionSettled(mutation_ctx, task);
    // Leaves the loop instead of returning, so that the lock is taken again before the caller gets
    // the error.
    if (remote) break;
  }
  lock.lock();
  return remote;
}

}  // namespace pluvo::service::generation::execution
