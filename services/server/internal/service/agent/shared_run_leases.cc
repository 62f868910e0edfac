/*
 * Keeps this instance's leases alive in the shared database. Start fixes an owner name and
 * launches one thread that renews everything held under that name, while acquire, claim and
 * release calls go straight to the repository with the same owner. Run leases and keyed leases
 * differ only in their key and in the session id, which is empty for keyed ones.
 */
#include "services/server/internal/service/agent/shared_run_leases.h"

#include <unistd.h>

#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/log.h"

namespace pluvo::service::agent {

namespace {

std::string InstanceOwner() {
  char host[256] = {};
  // The buffer is zeroed and its last byte withheld, so a host name cut off at 255 bytes still
  // ends in a null.
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  Result<std::string> random = crypto::RandomHex(8);
  // If no random part can be had, host web1 with process 4312 becomes "web1-4312-0".
  return std::string(host) + "-" + std::to_string(::getpid()) + "-" +
         (random.ok() ? *random : std::string("0"));
}

}  // namespace

std::shared_ptr<SharedRunLeases> SharedRunLeases::Start(
    std::shared_ptr<repository::agents::RunLeaseRepository> repo, SharedRunLeaseOptions options) {
  if (options.owner.empty()) options.owner = InstanceOwner();
  std::shared_ptr<SharedRunLeases> leases(new SharedRunLeases(std::move(repo), std::move(options)));
  // The thread holds a raw pointer, so it does not keep the object alive; a shared one would
  // prevent the destructor from ever stopping it.
  leases->renewer_ = std::jthread([l = leases.get()](std::stop_token stop) { l->RenewLoop(stop); });
  return leases;
}

SharedRunLeases::SharedRunLeases(std::shared_ptr<repository::agents::RunLeaseRepository> repo,
                                 SharedRunLeaseOptions options)
    : repo_(std::move(repo)), options_(std::move(options)) {}

SharedRunLeases::~SharedRunLeases() {
  // The stop request ends the wait in RenewLoop. renewer_ is the last member, so it is joined
  // before the mutex, the condition variable and the repository pointer go.
  renewer_.request_stop();
  cv_.notify_all();
}

Error SharedRunLeases::Acquire(const Context& ctx, const ::pluvo::agent::Run& run) {
  return repo_->Acquire(ctx, run.id.String(), run.session_id.String(), options_.owner,
                        options_.ttl);
}

void SharedRunLeases::Release(const ::pluvo::agent::Run& run) {
  // A background context lets the release go out even when the run's own context has been
  // cancelled.
  if (Error err = repo_->Release(Context::Background(), run.id.String(), options_.owner)) {
    // The lease then runs out by itself.
    Log().Warn("releasing agent run lease failed",
               {{"run_id", run.id.String()}, {"error", err.Message()}});
  }
}

Result<bool> SharedRunLeases::ClaimForRecovery(const Context& ctx, const ::pluvo::agent::Run& run) {
  return repo_->Claim(ctx, run.id.String(), run.session_id.String(), options_.owner, options_.ttl);
}

Error SharedRunLeases::AcquireKey(const Context& ctx, const std::string& key) {
  return repo_->Acquire(ctx, key, "", options_.owner, options_.ttl);
}

Result<bool> SharedRunLeases::ClaimKey(const Context& ctx, const std::string& key) {
  return repo_->Claim(ctx, key, "", options_.owner, options_.ttl);
}

void SharedRunLeases::ReleaseKey(const std::string& key) {
  if (Error err = repo_->Release(Context::Background(), key, options_.owner)) {
    Log().Warn("releasing lease failed", {{"key", key}, {"error", err.Message()}});
  }
}

void SharedRunLeases::RenewLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so only the timeout or a stop ends the wait, and a stray
    // wake-up does not renew early.
    cv_.wait_for(lock, stop, options_.renew_every, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    // A failure is only logged and tried again next round. With the defaults, a lease renewed at
    // second 0 is tried at 5 and 10 before it runs out at 15.
    if (Error err = repo_->Renew(Context::Background(), options_.owner, options_.ttl)) {
      Log().Warn("renewing agent run leases failed", {{"error", err.Message()}});
    }
    lock.lock();
  }
}

}  // namespace pluvo::service::agent
