/*
 * Finds the remote session of a project and account by trying the cheapest source first: the
 * remembered row, then a search by exact name, then creation. Ensure does all of this while
 * holding a lock for its (project, store, account) key, so callers with the same key queue up and
 * later ones find what the first one stored. Acquire and Release keep those locks in a shared map
 * and drop an entry when its last user leaves.
 */
#include "services/server/internal/service/providerconnection/clistore/sessions.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"

namespace pluvo::service::providerconnection::clistore {

ProjectSessions::ProjectSessions(generationengine::pluginrpc::CLIBinding binding,
                                 std::shared_ptr<GenerationProviderSessionStore> sessions,
                                 std::shared_ptr<SessionClient> client, Error setup_err)
    : binding_(std::move(binding)),
      sessions_(std::move(sessions)),
      client_(std::move(client)),
      setup_err_(std::move(setup_err)) {}

// The count is raised under locks_mu_ before waiting on the key's own mutex, so an entry someone
// waits for is not erased. With two callers refs is 2; the first Release leaves 1 and the second
// removes the entry. locks_mu_ is let go before the wait, so a slow call for one key does not
// block others.
std::shared_ptr<ProjectSessions::KeyLock> ProjectSessions::Acquire(const std::string& key) {
  std::shared_ptr<KeyLock> lock;
  {
    std::lock_guard guard(locks_mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<KeyLock>();
    ++slot->refs;
    lock = slot;
  }
  lock->mu.lock();
  return lock;
}

void ProjectSessions::Release(const std::string& key, const std::shared_ptr<KeyLock>& lock) {
  lock->mu.unlock();
  std::lock_guard guard(locks_mu_);
  if (--lock->refs == 0) locks_.erase(key);
}

Result<std::string> ProjectSessions::Ensure(const Context& ctx, std::string_view account_key,
                                            std::string_view project_id,
                                            std::string_view project_name) {
  const std::string project = domain::CleanProjectID(project_id);
  // Comes before the setup checks, so a call without a project succeeds even when the service
  // could not be set up.
  if (project.empty()) return std::string();
  if (setup_err_) return Errorf("initializing CLI project session service: %w", setup_err_);
  if (!binding_.rules || !sessions_ || !client_) {
    return Error("CLI project session service dependencies are incomplete");
  }
  const std::string account = strings::TrimSpaceCopy(account_key);
  if (account.empty()) return Error("resolving CLI account identity: account key is empty");
  const generationengine::pluginrpc::CLIBindingRules& rules = *binding_.rules;

  std::string key = project;
  // The zero byte keeps the parts apart; without it "a" + "bc" and "ab" + "c" would share a lock.
  key.push_back('\0');
  key += binding_.store_id;
  key.push_back('\0');
  key += account;
  std::shared_ptr<KeyLock> lock = Acquire(key);
  // Declared after key and lock, so it runs before they are destroyed, on each return path below.
  OnExit unlock([this, &key, &lock] { Release(key, lock); });

  Result<std::optional<RemoteSession>> remembered =
      sessions_->Get(ctx, project, binding_.store_id, account);
  if (!remembered.ok()) return Errorf("loading CLI project session: %w", remembered.error());
  // An unusable remembered id is an error; it does not fall through to creating another session.
  if (*remembered) {
    Result<std::string> id = rules.NormalizeSessionID((*remembered)->remote_session_id);
    if (!id.ok()) return Errorf("loading CLI project session: %w", id.error());
    return id;
  }

  const std::string name = rules.SessionName(project, project_name);
  if (name.empty()) return Error("invalid session naming rule");
  // Searching first can recover a session that was created earlier but whose save failed, provided
  // the name comes out the same.
  Result<std::optional<std::string>> found = client_->SearchExact(ctx, name);
  if (!found.ok()) return Errorf("searching CLI project session: %w", found.error());
  std::string remote;
  if (*found) {
    remote = **found;
  } else {
    Result<std::string> created = client_->Create(ctx, name);
    if (!created.ok()) return Errorf("creating CLI project session: %w", created.error());
    remote = *created;
  }
  // Normalized before saving, so the stored id and the returned id are the same text.
  PLUVO_ASSIGN_OR_RETURN(std::string id, rules.NormalizeSessionID(remote));
  Error saved = sessions_->Upsert(ctx, RemoteSession{.project_id = project,
                                                     .provider = binding_.store_id,
                                                     .account_key = account,
                                                     .remote_session_id = id,
                                                     .remote_session_name = name});
  if (saved) return Errorf("persisting CLI project session: %w", saved);
  return id;
}

}  // namespace pluvo::service::providerconnection::clistore
