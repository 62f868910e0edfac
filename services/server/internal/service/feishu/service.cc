/*
 * Loads the workspace's bridge configuration, then loops over connecting, working and reconnecting
 * until the context ends. Run starts a thread for RunConnection, which takes the app's lock file,
 * runs the platform client and keeps a second thread in Work making passes over the store. gate_
 * guards the configuration, mu_ the status and changed_mu_ the wake-up flag. Signal raises that
 * flag, which makes Run drop the current connection and read the configuration again.
 */
#include "services/server/internal/service/feishu/service.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/env.h"
#include "packages/base/log.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/filelock/filelock.h"
#include "services/server/internal/service/feishu/saved_config.h"

namespace pluvo::service::feishu {
namespace {

using platform::feishu::FeishuConfig;

constexpr auto kReconnectWait = std::chrono::seconds(5);
constexpr auto kPassInterval = std::chrono::seconds(1);

FeishuConfig DefaultConfig() {
  FeishuConfig c;
  c.runtime.permission = "ask";
  return c;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& s : list)
    if (s == item) return true;
  return false;
}

}  // namespace

std::string Digest(std::string_view text) { return crypto::Sha256Hex(text); }

std::string NewID() {
  Result<std::string> id = crypto::RandomHex(16);
  // Callers get no error to handle: without random bytes an id could not be relied on to be
  // unique, so the process stops.
  if (!id.ok()) {
    Log().Error("feishu: random source failed", {{"error", id.error().Message()}});
    std::abort();
  }
  return *id;
}

Result<std::vector<std::string>> NormalizeUsers(const std::vector<std::string>& users) {
  std::vector<std::string> out;
  for (const std::string& raw : users) {
    std::string id = strings::TrimSpaceCopy(raw);
    if (id.rfind("ou_", 0) != 0 || id.size() > 128) return platform::feishu::ErrFeishuInvalid;
    if (Contains(out, id)) continue;
    out.push_back(std::move(id));
    // Repeats were skipped above and do not count, so 200 distinct ids pass and the 201st fails
    // the whole list.
    if (out.size() > 200) return platform::feishu::ErrFeishuInvalid;
  }
  return out;
}

Service::Service(Dependencies deps) : deps_(std::move(deps)) {}

Result<std::shared_ptr<Service>> Service::New(Dependencies deps) {
  if (!deps.registrar) deps.registrar = std::make_shared<platform::feishu::RegistrationClient>();
  if (!deps.factory) {
    deps.factory = [](const std::string& app_id, const std::string& secret) {
      return platform::feishu::New(app_id, secret);
    };
  }
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<Service> s(new Service(std::move(deps)));
  s->key_ = "feishu." + Digest(s->deps_.workspace_dir);
  s->status_.state = "disabled";
  s->config_ = DefaultConfig();
  if (!s->deps_.get_setting) return s;
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> saved, s->deps_.get_setting(s->key_));
  if (saved) {
    Result<FeishuConfig> decoded = internal::UnmarshalSaved(*saved);
    if (!decoded.ok()) {
      // Kept as stored until the next save replaces it; the bridge stays off meanwhile.
      Log().Warn("feishu: saved configuration does not decode",
                 {{"error", decoded.error().Message()}});
      s->config_unreadable_ = true;
      s->status_.state = "error";
      s->status_.last_error = std::string(kConfigUnreadable);
    } else {
      s->config_ = std::move(*decoded);
    }
  }
  return s;
}

FeishuConfig Service::Config() const {
  std::shared_lock lock(gate_);
  FeishuConfig c = config_;
  c.secret_configured = !c.credential_ref.empty();
  return c;
}

Result<platform::feishu::FeishuStatus> Service::Status(const Context& ctx) const {
  platform::feishu::FeishuStatus out;
  {
    std::lock_guard lock(mu_);
    out = status_;
  }
  // mu_ is released by now, so a slow store query does not hold up SetState.
  Result<repository::feishu::DeliveryCountsResult> counts = deps_.store->DeliveryCounts(ctx);
  if (!counts.ok()) return counts.error();
  out.pending_deliveries = counts->pending;
  out.failed_deliveries = counts->failed;
  return out;
}

// connected_at is stamped anew on each "connected" and cleared by any other state. Leaving out
// last_error wipes the earlier text.
void Service::SetState(const std::string& state, std::string_view last_error) {
  std::lock_guard lock(mu_);
  status_.state = state;
  status_.last_error = std::string(last_error);
  if (state == "connected") {
    status_.connected_at = Time::Now();
  } else {
    status_.connected_at.reset();
  }
}

void Service::Signal() {
  {
    // The flag is set under the mutex that Run's waits use, so a change arriving while Run is busy
    // elsewhere is still seen at its next wait.
    std::lock_guard lock(changed_mu_);
    changed_ = true;
  }
  changed_cv_.notify_all();
}

// A missing reference, a failed lookup, a blank secret and a factory that returns null all become
// ErrFeishuUnavailable, which RunConnection shows as kNoSecret.
Result<std::shared_ptr<platform::feishu::Client>> Service::ClientFor(const FeishuConfig& config) {
  if (config.credential_ref.empty() || !deps_.get_credential)
    return platform::feishu::ErrFeishuUnavailable;
  Result<std::string> secret = deps_.get_credential(config.credential_ref);
  if (!secret.ok() || strings::TrimSpace(*secret).empty())
    return platform::feishu::ErrFeishuUnavailable;
  std::shared_ptr<platform::feishu::Client> client = deps_.factory(config.app_id, *secret);
  if (!client) return platform::feishu::ErrFeishuUnavailable;
  return client;
}

// A configured directory is used as it stands; otherwise XDG_CACHE_HOME is tried, then HOME.
// HOME=/home/a gives /home/a/.cache/quorvel-pluvo/feishu, and ok turns false when both are blank.
std::string Service::LockDir(bool* ok) const {
  *ok = true;
  if (!deps_.connection_lock_dir.empty()) return deps_.connection_lock_dir;
  std::string base = strings::TrimSpaceCopy(Getenv("XDG_CACHE_HOME"));
  if (base.empty()) {
    std::string home = strings::TrimSpaceCopy(Getenv("HOME"));
    if (home.empty()) {
      *ok = false;
      return "";
    }
    base = home + "/.cache";
  }
  return base + "/quorvel-pluvo/feishu";
}

void Service::Run(const Context& ctx) {
  // Runs on each way out, the failed recovery included.
  OnExit close_on_exit([this] { CloseOnboarding(); });
  if (Error err = deps_.store->Recover(ctx)) {
    Log().Warn("feishu: recovery failed", {{"error", err.Message()}});
    SetState("error", kRecoveryFailed);
    return;
  }
  CancelRegistration wake = ctx.AfterCancel([this] { changed_cv_.notify_all(); });
  while (!ctx.Done()) {
    const FeishuConfig config = Config();
    bool unreadable = false;
    {
      std::shared_lock lock(gate_);
      unreadable = config_unreadable_;
    }
    if (!config.enabled) {
      // An unreadable setting keeps the error state that New set; "disabled" here would hide the
      // reason.
      if (!unreadable) SetState("disabled");
      std::unique_lock lock(changed_mu_);
      changed_cv_.wait(lock, [&] { return changed_ || ctx.Done(); });
      changed_ = false;
      continue;
    }
    auto [child, cancel] = WithCancel(ctx);
    bool done = false;
    Result<std::thread> connection = StartThread<std::thread>([&, child = child] {
      RunConnection(child, config);
      {
        std::lock_guard lock(changed_mu_);
        done = true;
      }
      changed_cv_.notify_all();
    });
    if (!connection.ok()) {
      // Tried again after the pause, as a connection that ended by itself.
      cancel();
      Log().Warn("feishu: connection thread could not start", {{"error", connection.error()}});
      SetState("error", kConnectionFailed);
      std::unique_lock lock(changed_mu_);
      changed_cv_.wait_for(lock, kReconnectWait, [&] { return changed_ || ctx.Done(); });
      changed_ = false;
      continue;
    }
    bool restart_now = false;
    {
      std::unique_lock lock(changed_mu_);
      changed_cv_.wait(lock, [&] { return done || changed_ || ctx.Done(); });
      // When the connection has ended and a change has arrived as well, changed_ stays set, so the
      // pause below returns at once.
      if (!done && changed_) {
        changed_ = false;
        restart_now = true;
      }
    }
    cancel();
    // The thread refers to config and done, which live only for this iteration, so it must be
    // joined before they go away.
    connection->join();
    if (restart_now || ctx.Done()) continue;
    // The connection ended by itself: try again after a pause, or at once on a change.
    std::unique_lock lock(changed_mu_);
    changed_cv_.wait_for(lock, kReconnectWait, [&] { return changed_ || ctx.Done(); });
    changed_ = false;
  }
  wake.Stop();
}

void Service::RunConnection(const Context& ctx, const FeishuConfig& config) {
  bool have_dir = false;
  const std::string dir = LockDir(&have_dir);
  if (!have_dir) {
    SetState("error", kNoLockDir);
    return;
  }
  if (MkdirAll(dir, 0700)) {
    SetState("error", kLockDirFailed);
    return;
  }
  // Named by the digest of the app id, so workspaces sharing this directory compete for one file
  // when they use the same app. Any failure to lock it is reported as kLockHeld.
  Result<platform::filelock::Lock> lock =
      platform::filelock::Try(dir + "/" + Digest(config.app_id) + ".lock");
  if (!lock.ok()) {
    SetState("error", kLockHeld);
    return;
  }
  Result<std::shared_ptr<platform::feishu::Client>> client = ClientFor(config);
  if (!client.ok()) {
    SetState("error", kNoSecret);
    return;
  }
  SetState("connecting");
  auto [conn, cancel] = WithCancel(ctx);
  Result<std::thread> worker =
      StartThread<std::thread>([&, conn = conn] { Work(conn, **client, config); });
  if (!worker.ok()) {
    cancel();
    Log().Warn("feishu: worker could not start", {{"error", worker.error()}});
    SetState("error", kConnectionFailed);
    lock->Close().Ignore();
    return;
  }

  platform::feishu::Sink sink;
  sink.chat_removed = [this, config](const Context& c,
                                     const platform::feishu::FeishuChatRemoved& removed) {
    return ChatRemoved(c, removed, config);
  };
  sink.message = [this, config](const Context& c, const platform::feishu::FeishuMessage& m) {
    return Receive(c, config, m);
  };
  sink.action = [this, config](const Context& c, const platform::feishu::FeishuCardAction& a) {
    return Resolve(c, config, a);
  };
  sink.state = [this, conn = conn](const std::string& state) {
    // A state reported after cancellation is dropped, since it would describe a connection that is
    // already being closed.
    if (!conn.Done()) SetState(state);
  };
  Error err = (*client)->Run(conn, config.bot_open_id, sink);
  // Ends the worker's wait; without it the join would block when the client's Run returns by
  // itself. The worker borrows the client and config, so it has to finish before this method
  // returns.
  cancel();
  worker->join();
  // A cancelled connection was asked to stop, so it is not shown as a failure.
  if (err && !Is(err, ErrCanceled()) && !ctx.Done()) {
    Log().Warn("feishu: long connection ended", {{"error", err.Message()}});
    SetState("error", kConnectionFailed);
  }
  // Released after the join, so this worker has finished before another process can take over the
  // app.
  lock->Close().Ignore();
}

void Service::Work(const Context& ctx, platform::feishu::Client& client,
                   const FeishuConfig& config) {
  auto next = std::chrono::steady_clock::now() + kPassInterval;
  while (!ctx.WaitUntil(next)) {
    {
      // The read lock spans the whole pass, so whoever wants gate_ exclusively waits until it
      // ends. A worker whose configuration is no longer in force skips its passes until Run stops
      // it.
      std::shared_lock lock(gate_);
      if (StillCurrent(config)) {
        SuspendInactive(ctx, config);
        ProcessActions(ctx, config);
        ReconcileCards(ctx, config);
        Admit(ctx, config);
        ProjectEvents(ctx, config);
        Deliver(ctx, client, config);
      }
    }
    // A pass that ran long starts the next one at once, never more than one.
    const auto now = std::chrono::steady_clock::now();
    next += kPassInterval;
    // A pass due at 10.0 that ends at 10.4 is followed by one at 11.0. If it ends at 13.4, next
    // moves from 11.0 to 13.4 and the ticks in between are dropped.
    if (next < now) next = now;
  }
}

void Service::SuspendInactive(const Context& ctx, const FeishuConfig& config) {
  Result<std::vector<platform::feishu::FeishuBinding>> bindings = deps_.store->Bindings(ctx);
  if (!bindings.ok()) return;
  for (const platform::feishu::FeishuBinding& b : *bindings) {
    if (b.account_id != config.account_id || b.status != "active") continue;
    // Without a project_active callback no project counts as active, so each active binding of
    // this account is suspended.
    if (deps_.project_active && deps_.project_active(b.project_id)) continue;
    deps_.store->SuspendProject(ctx, b.project_id).Ignore();
  }
}

}  // namespace pluvo::service::feishu
