// Service: the durable store of generation tasks. Every account view (ForAccount) shares
// the unbound service's lock, table of open task preparations, listeners, id generator
// and catalog wiring; only the account and the repository's scope differ. A construction
// error is kept and returned by every operation before anything is read or written.
//
//   Service store(workspace.generation_tasks, init_err, platform::id::RandomID);
//   Service view = store.ForAccount(account);
//   PLUVO_ASSIGN_OR_RETURN(auto conversations, view.ListConversations(ctx, "studio", "image"));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/generation/generation_task_repository.h"
#include "services/server/internal/service/generation/tasks/catalog_services.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

// The task moved under the caller between its read and its write.
const Error& ErrTaskChangedDuringPreparation();
// A deletion was asked for a task that is not terminal.
const Error& ErrTaskStillActive();

// A write path's claim on one task while it prepares the task's next state; cancelled
// when the task's conversation goes.
struct GenerationTaskPreparation {
  std::string conversation_id;
  CancelFunc cancel;
};

using IDGenerator = std::function<Result<std::string>(std::string_view prefix)>;
using TaskListener = std::function<void(const GenerationTaskRecord&)>;

// The prefix, a hyphen and 16 lowercase hex digits from the secure random source.
[[nodiscard]] Result<std::string> DefaultGenerationTaskID(std::string_view prefix);

class Service {
 public:
  // A null repository without another error makes "generation task repository is nil"
  // the construction error.
  Service(std::shared_ptr<repository::generation::GenerationTaskRepository> repo,
          Error init_err = Error(), IDGenerator id_generator = nullptr);

  [[nodiscard]] Service ForAccount(std::string_view account_id) const;
  const std::string& account_id() const { return account_id_; }
  const Error& init_error() const { return init_err_; }

  void SetCatalogServices(ScopeResolver resolver, std::shared_ptr<Media> media);
  void SetDatabaseProjectResolver(DatabaseProjectPredicate predicate);
  void SetTaskStartedListener(TaskListener listener);
  void SetTaskCompletionListener(TaskListener listener);
  void SetTaskTerminalListener(TaskListener listener);

  [[nodiscard]] Result<std::string> NewID(std::string_view prefix) const;
  // The execution's owner account as the request account, and the execution identity.
  [[nodiscard]] Result<Context> BindExecutionContext(const Context& ctx,
                                                     std::string_view execution_id) const;
  [[nodiscard]] Error CheckTaskIdentity(const Context& ctx, std::string_view task_id) const;
  [[nodiscard]] Error CheckConversationIdentity(const Context& ctx,
                                                std::string_view conversation_id) const;

  // --- Conversations --------------------------------------------------------------------

  [[nodiscard]] Error UpsertConversation(const Context& ctx,
                                         const GenerationConversationRecord& record) const;
  // Each with its task count and latest prompt; a blank scope or kind filters nothing.
  [[nodiscard]] Result<std::vector<GenerationConversationRecord>> ListConversations(
      const Context& ctx, std::string_view scope_id, std::string_view kind) const;
  [[nodiscard]] Result<std::optional<GenerationConversationRecord>> GetConversation(
      const Context& ctx, std::string_view id) const;
  // Deletes the conversation with its tasks; open preparations of its tasks are cancelled.
  [[nodiscard]] Result<bool> DeleteConversation(const Context& ctx, std::string_view id) const;
  // Creates the task's conversation row when it names one that does not exist yet. Called
  // by the write path, which holds the lock, on the repository of its transaction.
  [[nodiscard]] Error EnsureTaskConversationLocked(
      const Context& ctx, const repository::generation::GenerationTaskRepository& repo,
      const GenerationTaskRecord& task) const;

  // Registers an open preparation of a task (the write path holds the lock exclusively).
  void AddPreparationLocked(std::string task_id, GenerationTaskPreparation preparation) const;
  void RemovePreparationLocked(const std::string& task_id) const;
  std::shared_mutex& mutex() const { return shared_->mu; }

 private:
  struct Shared {
    std::shared_mutex mu;
    std::map<std::string, GenerationTaskPreparation> preparations;
    IDGenerator id_generator;
    TaskListener on_started, on_completed, on_terminal;
    ScopeResolver catalog;
    DatabaseProjectPredicate database_project;
  };

  Error AttachConversationSummary(const Context& ctx, GenerationConversationRecord* record) const;

  std::string account_id_;
  std::shared_ptr<Media> catalog_media_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<repository::generation::GenerationTaskRepository> repo_;
  Error init_err_;
};

}  // namespace pluvo::service::generation::tasks
