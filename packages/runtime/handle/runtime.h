// Runtime: the handle of one open runtime directory. Open takes the directory's lock, opens
// its state database, builds the engine, Git and toolchain managers and one service
// supervisor, cleans up services a crash left running and finishes every interrupted
// project operation before anything else may use the directory; Close refuses new work,
// cancels and waits for what was admitted, stops the services and lets the directory go.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Runtime> rt, Runtime::Open({.workspace_dir = dir}));
//   PLUVO_ASSIGN_OR_RETURN(Admission::Work work, rt->BeginWork(ctx));
//   ...
//   work.done();
//   PLUVO_TRY(rt->Close());
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/log.h"
#include "packages/base/result.h"
#include "packages/runtime/engines/manager.h"
#include "packages/runtime/gittool/manager.h"
#include "packages/runtime/handle/admission.h"
#include "packages/runtime/handle/duration.h"
#include "packages/runtime/handle/operations.h"
#include "packages/runtime/processcompose/supervisor.h"
#include "packages/runtime/store/store.h"
#include "packages/runtime/syncutil/keyed.h"
#include "packages/runtime/toolchain/manager.h"
#include "packages/runtime/workspace/workspace.h"

namespace pluvo::runtime::handle {

// Download sources of one installation attempt.
struct CatalogSourceSet {
  std::vector<std::string> repository_urls;
  std::map<std::string, std::vector<std::string>> engine_download_base_urls;  // by engine
  std::map<std::string, std::string> environment;
};

struct CatalogInstallationSettings {
  CatalogSourceSet primary;
  std::optional<CatalogSourceSet> fallback;
  bool disable_builtin_fallback = false;
};

using CatalogInstallationSettingsResolver =
    std::function<Result<CatalogInstallationSettings>(const Context&, std::string_view id)>;
// The catalog id and the directory of the contribution that holds it.
using CatalogResourceSettingsResolver = std::function<Result<CatalogInstallationSettings>(
    const Context&, std::string_view id, std::string_view catalog_dir)>;
using SecretResolver = std::function<Result<std::string>(const Context&, std::string_view ref)>;

class Runtime;

// Zero limits take their defaults; a negative one fails Open.
struct RetentionPolicy {
  int64_t max_completed_operations = 0;  // 200
  Duration max_operation_age;            // 168h
  int64_t max_log_file_bytes = 0;        // 8 MiB
  int64_t max_log_groups = 0;            // 100
  Duration max_log_age;                  // 168h
  int64_t max_log_bytes = 0;             // 128 MiB
};
// The policy with its defaults filled in, or "retention limits cannot be negative".
Result<RetentionPolicy> NormalizeRetention(RetentionPolicy policy);

struct Config {
  std::string workspace_dir;  // required
  std::string cache_dir;      // empty: <workspace_dir>/cache
  std::string git_binary;     // empty: the managed Git
  std::string micromamba_binary;
  std::string mise_binary;
  std::string process_compose_binary;  // empty: the pinned engine
  std::string engine_bundle_dir;       // ready engine executables consulted first
  std::string catalog_dir;             // the built-in catalog tree; empty: none
  CatalogInstallationSettingsResolver resolve_catalog_installation_settings;
  CatalogResourceSettingsResolver resolve_catalog_resource_settings;
  SecretResolver resolve_secret;
  std::shared_ptr<const httpclient::Client> http_client;  // null: 6 hours per request
  std::optional<log::Logger> logger;                      // none: records are dropped
  RetentionPolicy retention;
  // Prunes the diagnostics of every project as Open ends and as Close ends its work, each
  // time within 2 seconds, a failure only logged; supplied by the layer that keeps the
  // retention rules. None: nothing is pruned then.
  std::function<Error(Runtime&, const Context&)> prune_diagnostics;
};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> Open(Config config);
  // Closes when still open.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Safe from any thread, any number of times: every call gives the first call's result,
  // once it is complete.
  Error Close();

  // Admits foreground work: ends with ctx or when Close begins; after Close has begun,
  // "context canceled". The done function is called exactly once.
  Result<Admission::Work> BeginWork(const Context& ctx);
  // The same for a background project operation.
  Result<Admission::Work> BeginBackground();

  // The supervisor's change callback: the instance's services row follows its state; an
  // instance that stopped or failed gives its loopback ports back.
  void ServiceChanged(const processcompose::ServiceInstance& instance);
  // Loopback port reservations of service instances, keyed by host and port as written
  // ("127.0.0.1:8188", "[::1]:8188"), so that no two live instances get the same pair. A
  // start reserves all its ports under one LockPorts, then hands the keys to its instance.
  using PortsLock = std::unique_lock<std::mutex>;
  struct ReservedPort {
    int port = 0;
    std::string key;
  };
  [[nodiscard]] PortsLock LockPorts() { return PortsLock(ports_mu_); }
  // Listens on host and port (0: any free port) to find a free one, closes the listener and
  // reserves the pair; a fixed port already reserved fails, port 0 tries again (100 times).
  [[nodiscard]] Result<ReservedPort> ReservePortLocked(const PortsLock& held,
                                                       const std::string& host, int port);
  void ReleasePortKeys(const std::vector<std::string>& keys);
  void CommitInstancePorts(const std::string& instance_id, const std::vector<std::string>& keys);
  void ReleaseInstancePorts(std::string_view instance_id);
  bool PortReserved(std::string_view key) const;

  // Stops the running services of a project before its tree changes.
  Error StopProjectServices(const Context& ctx, std::string_view project_id);

  const Config& config() const { return config_; }
  const workspace::Workspace& workspace() const { return *workspace_; }
  store::Store& state() { return *store_; }
  engines::Manager& engines() { return *engines_; }
  gittool::Manager& git() { return *git_; }
  toolchain::Manager& toolchain() { return *toolchain_; }
  processcompose::Supervisor& supervisor() { return *supervisor_; }
  Operations& operations() { return *operations_; }
  syncutil::Keyed& locks() { return locks_; }
  const log::Logger& logger() const { return logger_; }

 private:
  Runtime() = default;
  Error CleanupInterruptedServices();
  void RemoveInterruptedWrites() const;
  void PruneDiagnosticsBounded();

  Config config_;
  std::unique_ptr<workspace::Workspace> workspace_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<engines::Manager> engines_;
  std::unique_ptr<gittool::Manager> git_;
  std::unique_ptr<toolchain::Manager> toolchain_;
  std::unique_ptr<processcompose::Supervisor> supervisor_;
  std::shared_ptr<const httpclient::Client> http_client_;
  log::Logger logger_{nullptr};
  std::unique_ptr<Operations> operations_;
  syncutil::Keyed locks_;

  mutable std::mutex ports_mu_;
  std::set<std::string, std::less<>> ports_;
  std::map<std::string, std::vector<std::string>, std::less<>> instance_ports_;

  Admission installs_;
  Admission work_;

  std::mutex close_mu_;
  std::condition_variable close_cv_;
  bool opened_ = false;  // Open completed
  bool closing_ = false;
  bool close_done_ = false;
  Error close_err_;
};

}  // namespace pluvo::runtime::handle
