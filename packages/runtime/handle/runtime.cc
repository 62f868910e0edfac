/*
 * Builds a Runtime step by step and takes it down again: an open that fails drops what it had
 * built, and one that completes leaves that to Close. The supervisor reports state changes back
 * through ServiceChanged, which writes the store and frees ports, so the store has to stay open
 * until the supervisor is closed. close_mu_ guards the closing flags and the result, while
 * ports_mu_ guards the reserved keys and the lists that tie them to instances. A port is probed
 * and reserved under a lock the caller holds, then committed to an instance, and comes back when
 * that instance stops or fails.
 */
#include "packages/runtime/handle/runtime.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/processcompose/cleanup.h"

namespace pluvo::runtime::handle {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultMaxLogFileBytes = 8388608;

}  // namespace

// Negatives are refused before defaults are filled in, so the result holds only positive limits.
// Zero cannot be used to mean "no limit" or "keep nothing": max_log_groups = 0 comes back as 100.
Result<RetentionPolicy> NormalizeRetention(RetentionPolicy p) {
  if (p.max_completed_operations < 0 || p.max_operation_age.Value() < 0ns ||
      p.max_log_file_bytes < 0 || p.max_log_groups < 0 || p.max_log_age.Value() < 0ns ||
      p.max_log_bytes < 0) {
    return Error("retention limits cannot be negative");
  }
  if (p.max_completed_operations == 0) p.max_completed_operations = 200;
  if (p.max_operation_age.IsZero()) p.max_operation_age = Duration(168h);
  if (p.max_log_file_bytes == 0) p.max_log_file_bytes = kDefaultMaxLogFileBytes;
  if (p.max_log_groups == 0) p.max_log_groups = 100;
  if (p.max_log_age.IsZero()) p.max_log_age = Duration(168h);
  if (p.max_log_bytes == 0) p.max_log_bytes = 134217728;
  return p;
}

Result<std::unique_ptr<Runtime>> Runtime::Open(Config config) {
  if (config.workspace_dir.empty()) return Error("workspace directory is required");
  // Done before anything is opened, so a bad policy fails without side effects, and the supervisor
  // below gets the filled-in log size rather than a zero.
  PLUVO_ASSIGN_OR_RETURN(config.retention, NormalizeRetention(config.retention));

  std::unique_ptr<Runtime> rt(new Runtime());
  // A new tree's .gitignore is written while its state database is built.
  Result<std::unique_ptr<workspace::Workspace>> ws =
      workspace::Workspace::Open(config.workspace_dir, config.cache_dir, true);
  if (!ws.ok()) {
    if (Is(ws.error(), workspace::ErrInUse())) {
      return Errorf("%w: %v", ErrWorkspaceInUse(), ws.error());
    }
    return ws.error();
  }
  rt->workspace_ = std::move(*ws);
  Result<std::unique_ptr<store::Store>> db =
      store::Store::Open(filepath::Join(rt->workspace_->state(), "runtime.db"));
  // The tree's failure comes first, as when it stopped the open before the database.
  Error tree = rt->workspace_->AwaitGitignore();
  // Either step may have failed alone, so the database is closed only if it opened, while the
  // workspace is open on both paths and has to be closed here. The abandon helper below cannot
  // serve yet, as it needs store_ to be set.
  if (tree || !db.ok()) {
    if (db.ok()) (*db)->Close().Ignore();
    rt->workspace_->Close().Ignore();
    return tree ? tree : db.error();
  }
  rt->store_ = std::move(*db);

  if (config.logger) rt->logger_ = *config.logger;
  rt->http_client_ = config.http_client;
  if (!rt->http_client_) {
    rt->http_client_ =
        std::make_shared<const httpclient::Client>(httpclient::ClientOptions{.timeout = 6h});
  }
  rt->engines_ = std::make_unique<engines::Manager>(engines::ManagerOptions{
      .root = rt->workspace_->root(),
      .bundle_dir = config.engine_bundle_dir,
      .client = rt->http_client_,
  });
  rt->git_ = std::make_unique<gittool::Manager>(gittool::ManagerOptions{
      .engines = rt->engines_.get(),
      .git_binary = config.git_binary,
      .micromamba_binary = config.micromamba_binary,
  });
  rt->toolchain_ = std::make_unique<toolchain::Manager>(rt->engines_.get(), config.mise_binary);
  // The callbacks keep this raw pointer. It stays valid when the unique_ptr is returned to the
  // caller, because the Runtime itself does not move; the supervisor holding them is a member of
  // the same object.
  Runtime* self = rt.get();
  std::string configured = config.process_compose_binary;
  rt->supervisor_ = std::make_unique<processcompose::Supervisor>(processcompose::Config{
      .binary = configured,
      .resolve_binary = [self, configured](const Context& ctx) -> Result<std::string> {
        Result<std::string> path = self->engines_->ResolveWithBaseURLsPolicy(
            ctx, engines::ProcessCompose(), configured, {}, true);
        if (!path.ok()) return Errorf("%w: %v", ErrRuntimeDependencyUnavailable(), path.error());
        return path;
      },
      .on_change =
          [self](const processcompose::ServiceInstance& instance) {
            self->ServiceChanged(instance);
          },
      .max_log_file_bytes = config.retention.max_log_file_bytes,
  });
  rt->operations_ = std::make_unique<Operations>(*rt->workspace_, *rt->store_, rt->logger_);
  // The moves come last because the managers above still read config. From here on the settings
  // are in config_, which is where the pruning step looks for its callback.
  rt->config_ = std::move(config);

  // A failed open leaves nothing open behind it.
  auto abandon = [&rt](Error err) -> Error {
    {
      // Marks the handle as closed, so that a Close from here on returns at once instead of
      // calling through the supervisor that is reset below. opened_ stays false, which keeps the
      // destructor from closing again.
      std::lock_guard lock(rt->close_mu_);
      rt->closing_ = rt->close_done_ = true;
    }
    rt->installs_.Close();
    rt->work_.Close();
    rt->supervisor_.reset();
    rt->store_->Close().Ignore();
    rt->workspace_->Close().Ignore();
    return err;
  };
  // Orphaned services are dealt with before operations are recovered, so recovery does not start
  // while listed leftovers may still be running. Both steps fail the open; the staging cleanup and
  // the pruning after them are only logged.
  if (Error err = rt->CleanupInterruptedServices()) return abandon(err);
  rt->RemoveInterruptedWrites();
  if (Error err = rt->operations_->RecoverAll()) return abandon(err);
  if (Error err = rt->workspace_->CleanSourceStaging()) {
    rt->logger_.Warn("clean disposable source staging", {{"error", err.Message()}});
  }
  rt->PruneDiagnosticsBounded();
  rt->opened_ = true;
  return rt;
}

// Rows are marked interrupted only after the cleanup of each listed service has succeeded. An
// error returns before that, leaving the records as they were, so a later Open can find the same
// services and try again.
Error Runtime::CleanupInterruptedServices() {
  const Context ctx = Context::Background();
  Result<std::vector<store::ServiceRecord>> rows = store_->ActiveServices(ctx);
  if (!rows.ok()) return Errorf("list interrupted services: %w", rows.error());
  for (const store::ServiceRecord& row : *rows) {
    Result<std::string> dir = workspace_->Resolve(row.relative_dir);
    if (!dir.ok()) return Errorf("resolve interrupted service %q: %w", row.id, dir.error());
    if (Error err = processcompose::CleanupOrphan(static_cast<pid_t>(row.pid),
                                                  filepath::Join(*dir, "process-compose.yaml"))) {
      return Errorf("clean interrupted service %q: %w", row.id, err);
    }
  }
  return store_->MarkServicesInterrupted(ctx);
}

// The directory lock is held, so no other process writes here: every temporary name of the
// runtime's writers is a kill's leftover. Those inside an installation are its rollback's.
void Runtime::RemoveInterruptedWrites() const {
  // The sweeps are best effort: their results are dropped, and a root that cannot be opened merely
  // skips the project directories. A leftover temporary file therefore does not stop Open.
  const Time cutoff = ProcessStartTime();
  for (const std::string& dir :
       {workspace_->root(), filepath::Join(workspace_->state(), "operations")}) {
    (void)RemoveInterruptedWritesIn(dir, cutoff, &fsops::IsWriteFileTempName);
  }
  (void)RemoveInterruptedWritesIn(workspace_->engines(), cutoff, &engines::IsInstallTempName,
                                  TempEntryKind::kFiles, engines::kEngineDirDepth);
  // The logs of the projects' runs and the launch files of their services.
  Result<ConfinedRoot> root = ConfinedRoot::Open(workspace_->root());
  if (!root.ok()) return;
  for (const std::vector<std::string_view>& path : std::vector<std::vector<std::string_view>>{
           {"projects", "*", "runs", "*", "logs"}, {"projects", "*", "services", "*"}}) {
    for (const std::string& dir : MatchDirectories(*root, path)) {
      (void)RemoveInterruptedWritesBelow(*root, dir, cutoff, &fsops::IsWriteFileTempName);
    }
  }
}

// The callback receives the whole Runtime, so this may run only while its members are usable: in
// Open after they are built, in Close before the store and workspace are closed.
void Runtime::PruneDiagnosticsBounded() {
  if (!config_.prune_diagnostics) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  if (Error err = config_.prune_diagnostics(*this, ctx)) {
    logger_.Warn("prune Runtime diagnostics", {{"error", err.Message()}});
  }
  cancel();
}

Runtime::~Runtime() {
  if (!opened_) return;  // a failed Open has let everything go already
  Close().Ignore();
}

// The first caller does the work with close_mu_ released, which lets later callers in to see
// closing_ and wait on the condition variable. They return the stored result instead of closing
// anything twice.
Error Runtime::Close() {
  std::unique_lock lock(close_mu_);
  if (closing_) {
    close_cv_.wait(lock, [this] { return close_done_; });
    return close_err_;
  }
  closing_ = true;
  lock.unlock();

  // Everything admitted is told to stop before Close waits for any of it, so a background
  // operation waiting on foreground work does not hold Close up.
  installs_.Cancel();
  work_.Cancel();
  installs_.Wait();
  work_.Wait();
  // The supervisor goes before the store because its change callback still updates service rows.
  // Each step runs even if an earlier one failed, and the errors are joined.
  Error stopped = supervisor_->Close();
  PruneDiagnosticsBounded();
  Error db = store_->Close();
  Error ws = workspace_->Close();
  Error result = Join(stopped, db, ws);

  // The result is stored before close_done_ is set, both under the lock, so a woken waiter cannot
  // read an unset error.
  lock.lock();
  close_err_ = result;
  close_done_ = true;
  close_cv_.notify_all();
  return result;
}

Result<Admission::Work> Runtime::BeginWork(const Context& ctx) { return work_.Begin(ctx); }

// Starts from the background context, so the operation is not tied to the request that began it;
// Close ends it through installs_.Cancel().
Result<Admission::Work> Runtime::BeginBackground() {
  return installs_.Begin(Context::Background());
}

void Runtime::ServiceChanged(const processcompose::ServiceInstance& instance) {
  std::string endpoints = "{}";
  try {
    endpoints = nlohmann::json(instance.endpoints).dump();
  } catch (const nlohmann::json::exception&) {
    // An endpoint that cannot be written leaves the object empty.
  }
  const Context ctx = Context::Background();
  // The stored row is loaded and changed in place, so columns that the instance does not carry
  // keep their values when it is written back.
  Result<store::ServiceRecord> row = store_->GetService(ctx, instance.id);
  if (!row.ok()) {
    logger_.Error("load service state",
                  {{"instance", instance.id}, {"error", row.error().Message()}});
    return;
  }
  row->state = instance.state;
  row->pid = instance.pid;
  row->endpoints_json = endpoints;
  row->stopped_at = instance.stopped_at;
  row->error = instance.error;
  if (Error err = store_->UpdateService(ctx, *row)) {
    logger_.Error("update service state", {{"instance", instance.id}, {"error", err.Message()}});
  }
  // Reached even when the update above failed, so a database error there does not keep the ports
  // of an ended instance reserved. This takes ports_mu_, so ServiceChanged must not run on a
  // thread that holds a PortsLock.
  if (instance.state == "stopped" || instance.state == "failed") ReleaseInstancePorts(instance.id);
}

namespace {

std::string PortKey(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Binds a listener to host and port the way a service will and answers the port it got.
Result<int> ProbeFreePort(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  }
  // Frees the address list on each return below. Only its first entry is tried.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!fd) return SysError("socket", "", errno);
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT; without it, a
  // recently stopped service's port could look taken.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return SysError("listen tcp", PortKey(host, port), errno);
  }
  if (::listen(fd.get(), 1) != 0) return SysError("listen tcp", PortKey(host, port), errno);
  // With port 0 the kernel picks the port at bind time, so the number has to be read back.
  // sockaddr_storage has room for either family, and the port arrives in network byte order.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return SysError("getsockname", "", errno);
  }
  const int got = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // release() gives up ownership first, so the descriptor is not closed a second time by UniqueFd,
  // and a failing close can be reported.
  if (::close(fd.release()) != 0) return SysError("close", "", errno);
  return got;
}

}  // namespace

Result<Runtime::ReservedPort> Runtime::ReservePortLocked(const PortsLock& held,
                                                         const std::string& host, int port) {
  (void)held;
  // A fixed port of a live instance is bound by its service, so listening would only say
  // that it is in use: the reservation answers first.
  if (port != 0 && ports_.contains(PortKey(host, port))) {
    return Errorf("port %d is already reserved on %s", port, host);
  }
  // The probe's listener is already closed, so the kernel may offer a port that is reserved but
  // not yet bound by its service. If it answers 50001 and that key is in ports_, the loop probes
  // again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Result<int> got = ProbeFreePort(host, port);
    if (!got.ok()) return Errorf("port %d is unavailable on %s: %w", port, host, got.error());
    std::string key = PortKey(host, *got);
    if (!ports_.contains(key)) {
      ports_.insert(key);
      return ReservedPort{*got, std::move(key)};
    }
    if (port != 0) return Errorf("port %d is already reserved on %s", port, host);
  }
  return Errorf("could not allocate an unreserved port on %s", host);
}

// For keys that were reserved but not committed: it leaves instance_ports_ alone. Unknown keys are
// ignored. The mutex is not recursive, so a caller must let its PortsLock go before calling this
// or the port methods below.
void Runtime::ReleasePortKeys(const std::vector<std::string>& keys) {
  std::lock_guard lock(ports_mu_);
  for (const std::string& key : keys) {
    if (auto it = ports_.find(key); it != ports_.end()) ports_.erase(it);
  }
}

void Runtime::CommitInstancePorts(const std::string& instance_id,
                                  const std::vector<std::string>& keys) {
  std::lock_guard lock(ports_mu_);
  // Only records who owns the keys; they must already be in ports_ from the reservation. A second
  // commit for the same instance replaces its list.
  instance_ports_[instance_id] = keys;
}

void Runtime::ReleaseInstancePorts(std::string_view instance_id) {
  std::lock_guard lock(ports_mu_);
  auto it = instance_ports_.find(instance_id);
  if (it == instance_ports_.end()) return;
  for (const std::string& key : it->second) {
    if (auto at = ports_.find(key); at != ports_.end()) ports_.erase(at);
  }
  // Dropping the list makes a repeated release do nothing. If it stayed, a second call could free
  // a key that another instance has reserved in the meantime.
  instance_ports_.erase(it);
}

bool Runtime::PortReserved(std::string_view key) const {
  std::lock_guard lock(ports_mu_);
  return ports_.contains(key);
}

Error Runtime::StopProjectServices(const Context& ctx, std::string_view project_id) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<store::ServiceRecord> rows, store_->ActiveServices(ctx));
  for (const store::ServiceRecord& row : rows) {
    if (row.project_id != project_id) continue;
    Error err = supervisor_->Stop(ctx, row.id);
    // A service may end between the listing and this call, so "not running" counts as stopped. Any
    // other error ends the loop at once, and later services of the project may still be running.
    if (err && !Is(err, processcompose::ErrServiceInstanceNotRunning())) {
      return Errorf("stop service %q before project change: %w", row.id, err);
    }
  }
  return Error();
}

}  // namespace pluvo::runtime::handle
