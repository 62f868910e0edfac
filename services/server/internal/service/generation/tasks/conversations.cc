// Conversation operations of the task store: upsert, reads with their summaries, the
// deletion with its tasks and the implicit conversation of a task write.
#include <mutex>
#include <shared_mutex>

#include "packages/base/strings.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/generation/tasks/conversation_ids.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::service::generation::tasks {
namespace {

using repository::generationstore::GenerationConversationModel;
using repository::generationstore::GenerationTaskModel;

// Copies the stored columns. is_default is worked out from the id and not stored; the task count
// and latest prompt stay unset until AttachConversationSummary fills them.
GenerationConversationRecord RecordFromModel(const GenerationConversationModel& row) {
  GenerationConversationRecord record;
  record.owner_account_id = row.owner_account_id;
  record.id = row.id;
  record.scope_id = row.scope_id;
  record.kind = row.kind;
  record.title = row.title;
  record.is_default = IsDefaultGenerationConversationID(row.id);
  record.created_at = domain::StringFromTime(row.created_at);
  record.updated_at = domain::StringFromTime(row.updated_at);
  return record;
}

// The round trip through text drops whatever the text form cannot hold, so the time in a row
// agrees with its text in a record.
Time Now() { return domain::TimeFromString(domain::StringFromTime(Time::Now())); }

}  // namespace

Error Service::UpsertConversation(const Context& ctx,
                                  const GenerationConversationRecord& record) const {
  if (init_err_) return init_err_;
  // Exclusive, as this writes; the reads below share the same mutex.
  std::unique_lock lock(shared_->mu);
  GenerationConversationModel row;
  row.owner_account_id = record.owner_account_id;
  row.id = strings::TrimSpaceCopy(record.id);
  row.kind = strings::TrimSpaceCopy(record.kind);
  row.title = strings::TrimSpaceCopy(record.title);
  // Read once, so a new conversation gets equal creation and update times. The caller's updated_at
  // is ignored, while a non-blank created_at is kept.
  const Time now = Now();
  row.created_at = strings::TrimSpace(record.created_at).empty()
                       ? now
                       : domain::TimeFromString(record.created_at);
  row.updated_at = now;
  // Turns the scope id into the row's owner. A change of owner is not checked in this method; the
  // refusal comes back as the repository's error.
  scope::ApplyConversationOwner(&row, record.scope_id);
  return repo_->UpsertGenerationConversation(ctx, std::move(row));
}

// Fills in the count, latest prompt and update time from the tasks of the record's kind and id. It
// locks shared_->mu itself, and that mutex is not recursive, so callers must have released it.
Error Service::AttachConversationSummary(const Context& ctx,
                                         GenerationConversationRecord* record) const {
  std::shared_lock lock(shared_->mu);
  PLUVO_ASSIGN_OR_RETURN(record->task_count, repo_->CountGenerationTasksByConversation(
                                                 ctx, record->kind, record->id));
  Result<GenerationTaskModel> latest =
      repo_->LatestGenerationTaskByConversation(ctx, record->kind, record->id);
  if (!latest.ok()) {
    // A conversation without tasks is normal: it keeps its own update time and an untouched
    // prompt.
    return repository::IsRecordNotFound(latest.error()) ? Error() : latest.error();
  }
  record->latest_prompt = latest->prompt;
  // RFC 3339 texts in UTC compare as times.
  if (std::string updated = domain::StringFromTime(latest->updated_at);
      updated > record->updated_at) {
    // The time only moves forward. A conversation updated at 10:00 with a task from 10:05 shows
    // 10:05; a task from 09:55 changes nothing.
    record->updated_at = std::move(updated);
  }
  return Error();
}

Result<std::vector<GenerationConversationRecord>> Service::ListConversations(
    const Context& ctx, std::string_view scope_id, std::string_view kind) const {
  if (init_err_) return init_err_;
  // The lambda limits the lock to the query, so it is free again when AttachConversationSummary
  // takes it for each row.
  Result<std::vector<GenerationConversationModel>> rows = [&] {
    std::shared_lock lock(shared_->mu);
    return repo_->ListGenerationConversations(ctx, scope_id, kind);
  }();
  if (!rows.ok()) return rows.error();
  std::vector<GenerationConversationRecord> out;
  for (const GenerationConversationModel& row : *rows) {
    GenerationConversationRecord record = RecordFromModel(row);
    // Each row is summarised under its own lock, so the list is not one snapshot: a task written
    // meanwhile may show in later rows. One failing summary fails the whole list.
    PLUVO_TRY(AttachConversationSummary(ctx, &record));
    out.push_back(std::move(record));
  }
  return out;
}

Result<std::optional<GenerationConversationRecord>> Service::GetConversation(
    const Context& ctx, std::string_view id) const {
  if (init_err_) return init_err_;
  Result<GenerationConversationModel> row = [&] {
    std::shared_lock lock(shared_->mu);
    return repo_->GetGenerationConversation(ctx, id);
  }();
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) {
      // A missing conversation is an empty optional, not an error; other read errors are passed
      // on.
      return std::optional<GenerationConversationRecord>();
    }
    return row.error();
  }
  GenerationConversationRecord record = RecordFromModel(*row);
  PLUVO_TRY(AttachConversationSummary(ctx, &record));
  return std::optional<GenerationConversationRecord>(std::move(record));
}

Result<bool> Service::DeleteConversation(const Context& ctx, std::string_view id) const {
  if (init_err_) return init_err_;
  Lock lock(shared_->mu);
  // Takes the catalog gates before anything is deleted; a failure here returns with the
  // conversation untouched. The returned function releases them.
  PLUVO_ASSIGN_OR_RETURN(Unlock unlock_gates, LockConversationCatalogsLocked(lock, id));
  Result<bool> deleted = repo_->DeleteGenerationConversation(ctx, id);
  // Preparations are cancelled only once the conversation is really gone. cancel runs while
  // shared_->mu is held, so it must not lock that mutex.
  if (deleted.ok() && *deleted) {
    // Ids are stored trimmed, so the raw argument " c1 " would match no preparation.
    const std::string trimmed = strings::TrimSpaceCopy(id);
    for (auto& [task_id, preparation] : shared_->preparations) {
      if (preparation->conversation_id == trimmed) preparation->cancel();
    }
  }
  // Reached after a failed delete too, so both releases happen before the result is returned. The
  // mutex goes first, then the gates.
  lock.unlock();
  unlock_gates();
  return deleted;
}

// Creates the conversation a task names if it does not exist yet. It takes no lock and works on
// the repo passed in, not repo_, so its read and write go through the repository the caller chose.
Error Service::EnsureTaskConversationLocked(const Context& ctx, const Repo& repo,
                                            const GenerationTaskRecord& task) const {
  const std::string id = strings::TrimSpaceCopy(task.conversation_id);
  if (id.empty()) return Error();
  Result<GenerationConversationModel> existing = repo.GetGenerationConversation(ctx, id);
  // An existing conversation is left as it is: a later task write changes neither its title, kind
  // nor owner.
  if (existing.ok()) return Error();
  // Only a definite "not found" may lead to the write; another read error says nothing about
  // whether the row exists.
  if (!repository::IsRecordNotFound(existing.error())) return existing.error();
  GenerationConversationModel row;
  row.owner_account_id = task.owner_account_id;
  row.id = id;
  row.kind = strings::TrimSpaceCopy(task.kind);
  row.created_at = row.updated_at = Now();
  // An image task in "conversation-studio-image-default" gets scope "studio"; one in "session-1"
  // of project p1 gets "project-p1".
  scope::ApplyConversationOwner(&row, GenerationConversationScopeIDForTask(task));
  return repo.UpsertGenerationConversation(ctx, std::move(row));
}

}  // namespace pluvo::service::generation::tasks
