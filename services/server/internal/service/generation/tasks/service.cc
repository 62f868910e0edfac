/*
 * Sets up the generation task store and derives narrower views of it. Copying a Service shares one
 * state block through a pointer, so listeners, the id generator and the resolver set on one copy
 * are seen by the others, while account, repository, media and construction error belong to each
 * copy. Operations here that return an Error or Result check the construction error first and then
 * pass the call to the repository or the id generator.
 */
#include "services/server/internal/service/generation/tasks/service.h"

#include <openssl/rand.h>

#include <mutex>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/account.h"

namespace pluvo::service::generation::tasks {

const Error& ErrTaskRecordNotFound() { return sqldb::ErrRecordNotFound(); }

// The function-local static is built once, on first use, so callers all get a reference to the
// same object.
const Error& ErrTaskChangedDuringPreparation() {
  static const Error err("generation task changed during preparation");
  return err;
}

const Error& ErrTaskStillActive() {
  static const Error err("generation task is still active");
  return err;
}

Result<std::string> DefaultGenerationTaskID(std::string_view prefix) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Error("reading the secure random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  id.push_back('-');
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 appends "a7", and a byte below 16 keeps its leading zero, so the
    // suffix length is fixed.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

Service::Service(std::shared_ptr<Repo> repo, Error init_err, IDGenerator id_generator,
                 std::string workspace_dir)
    : shared_(std::make_shared<Shared>()), repo_(std::move(repo)), init_err_(std::move(init_err)) {
  // An error passed in by the caller wins over the null-repository one.
  if (!init_err_ && !repo_) init_err_ = Error("generation task repository is nil");
  shared_->id_generator = id_generator ? std::move(id_generator) : DefaultGenerationTaskID;
  shared_->workspace_dir = std::move(workspace_dir);
}

Service Service::ForAccount(std::string_view account_id) const {
  Service view = *this;
  view.account_id_ = strings::TrimSpaceCopy(account_id);
  if (catalog_media_) view.catalog_media_ = catalog_media_->ForAccount(view.account_id_);
  if (repo_) {
    view.repo_ = std::make_shared<repository::generationstore::GenerationTaskRepository>(
        repo_->ForAccount(view.account_id_));
  }
  // A blank or whitespace-only account makes the view answer record-not-found instead of running
  // unscoped. An earlier construction error is kept, and the service it was derived from is
  // unaffected.
  if (view.account_id_.empty() && !view.init_err_) view.init_err_ = sqldb::ErrRecordNotFound();
  return view;
}

Service Service::RepositoryView(Repo& tx) const {
  Service view = *this;
  // Not owned: the view lives only inside the transaction's body.
  view.repo_ = std::shared_ptr<Repo>(std::shared_ptr<Repo>(), &tx);
  // The shared resolver stays set; this flag alone makes HasCatalogResolver false for the view.
  view.repository_only_ = true;
  return view;
}

// Call this before ForAccount: existing views see the new resolver through the shared state but
// keep their old media pointer.
void Service::SetCatalogServices(ScopeResolver resolver, std::shared_ptr<Media> media) {
  shared_->catalog = std::move(resolver);
  catalog_media_ = std::move(media);
}

void Service::SetDatabaseProjectResolver(DatabaseProjectPredicate predicate) {
  shared_->database_project = std::move(predicate);
}

// Listeners are assigned without taking the lock, so set them before other threads use any view.
void Service::SetTaskStartedListener(TaskListener listener) {
  shared_->on_started = std::move(listener);
}
void Service::SetTaskCompletionListener(TaskListener listener) {
  shared_->on_completed = std::move(listener);
}
void Service::SetTaskTerminalListener(TaskListener listener) {
  shared_->on_terminal = std::move(listener);
}

Result<std::string> Service::NewID(std::string_view prefix) const {
  if (init_err_) return init_err_;
  return shared_->id_generator(prefix);
}

Result<Context> Service::BindExecutionContext(const Context& ctx,
                                              std::string_view execution_id) const {
  if (init_err_) return init_err_;
  PLUVO_ASSIGN_OR_RETURN(repository::generationstore::GenerationTaskModel owner,
                         repo_->ExecutionOwner(ctx, execution_id));
  Context bound = ctx;
  // An execution without an owner account keeps whatever account ctx already carries.
  if (!owner.owner_account_id.empty()) bound = domain::WithAccount(bound, owner.owner_account_id);
  return domain::WithAccountGenerationExecution(
      bound,
      {owner.id, std::string(execution_id), strings::TrimSpaceCopy(owner.project_id.value_or(""))});
}

Error Service::CheckTaskIdentity(const Context& ctx, std::string_view task_id) const {
  if (init_err_) return init_err_;
  return repo_->CheckTaskIdentity(ctx, task_id);
}

Error Service::CheckConversationIdentity(const Context& ctx,
                                         std::string_view conversation_id) const {
  if (init_err_) return init_err_;
  return repo_->CheckConversationIdentity(ctx, conversation_id);
}

}  // namespace pluvo::service::generation::tasks
