// Service: the model plug-in package manager. It keeps every installed plug-in package
// under "<workspace>/.quorvel-pluvo/model-plugins" (a package directory with its
// installation.json, and a lifecycle record in .state/), scans them once at start, keeps the
// built-in hosted plug-in, installs and activates ZIP archives, and tells other subsystems
// which plug-in serves a capability, a connection or an agent service. Broken records are
// never repaired or deleted: their id is blocked until the next start and a load issue says
// so.
//
// Every change a user asks for runs as a queued operation on one worker thread; a plug-in
// in use holds leases, and disabling, uninstalling or updating it waits until the last lease
// is released and the host has retired it.
//
//   std::unique_ptr<Service> plugins = NewRegistry(workspace_root, catalog_url, web_mode, {});
//   PLUVO_TRY(plugins->Bind([&](const Installation& record) { return runtime.Add(record); }));
//   plugins->BindRetirement(retire);  plugins->Start();  ...  plugins->Close(ctx);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "packages/modelplugins/pluginapi/tool_host.h"
#include "services/server/internal/service/pluginstore/catalog_entry.h"
#include "services/server/internal/service/pluginstore/installation.h"
#include "services/server/internal/service/pluginstore/lease.h"
#include "services/server/internal/service/pluginstore/package_archive.h"
#include "services/server/internal/service/pluginstore/plugin_operation.h"
#include "services/server/internal/service/pluginstore/tool_hooks.h"

namespace pluvo::httpclient {
class Transport;
}  // namespace pluvo::httpclient

namespace pluvo::service::pluginstore {

inline constexpr std::string_view kIssueRecordUnavailable = "record_unavailable";
inline constexpr std::string_view kIssueStorageUnavailable = "storage_unavailable";

// A problem found at start-up, listed by the settings screen.
struct LoadIssue {
  std::string plugin_id;  // only an id of the plug-in id pattern
  std::string code;

  bool operator==(const LoadIssue&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &LoadIssue::plugin_id, json::kOmitEmpty),
                      json::Field("code", &LoadIssue::code));
};

// A plug-in compiled into the application, with the executor of its agent tools.
struct BuiltinRegistration {
  generationengine::pluginrpc::Manifest manifest;
  std::shared_ptr<modelplugins::pluginapi::ToolExecutor> executor;
};

// What an install call is for.
enum class InstallKind {
  kNew,      // an official plug-in from the catalog
  kUpdate,   // a newer official version of an installed plug-in
  kCurrent,  // the catalog's version replacing an official package this host cannot run
  kLocal,    // a ZIP archive chosen by the user
};

// Which of a plug-in's retained files a restore copies into a new package directory.
enum class RestoreForm {
  kReinstall,        // everything but the manifest, executables and records
  kUpdate,           // also not the old package's page files
  kFromUnsupported,  // none of the old package's files: only what the plug-in wrote
};

// The host's activation callback; it registers the plug-in with the generation runtime.
using ActivateFunc = std::function<Error(const Installation&)>;
// The host's retirement callback: false while the plug-in is still busy in the host; true
// once it was retired (or, for a record in mode updating, prepared for the update).
using RetireFunc = std::function<Result<bool>(const Context&, const Installation&)>;
// Registers a plug-in's runtime resources with the runtime manager.
using ToolResourcesFunc = std::function<Error(const Installation&)>;
// Unregisters them again when the plug-in is retired.
using ToolResourcesRetireFunc = std::function<Error(const Context&, const Installation&)>;

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Records.
  std::optional<Installation> Lookup(const std::string& id) const;
  // Mode enabled and state ready.
  bool Installed(const std::string& id) const;
  // Every record, built-ins included, by manifest id in byte order.
  std::vector<Installation> List() const;
  std::vector<LoadIssue> LoadIssues() const;
  // ErrStorageUnavailable when start-up of the storage failed.
  Error AvailabilityError() const;
  // The package directory root.
  const std::string& Directory() const { return root_; }

  // --- Lookups of who serves what.
  std::optional<modelplugins::pluginapi::Contributions> CapabilityView(const std::string& id) const;
  Result<Release> AcquireCapability(const std::string& id, std::string_view capability);
  std::string ConnectionOwner(std::string_view connection_id) const;
  bool ConnectionAvailable(std::string_view connection_id) const;
  std::string AgentServiceOwner(std::string_view service_id) const;
  Result<Release> AcquireAgentService(std::string_view service_id);

  // --- Leases: every call into a plug-in holds one for its length.
  // An enabled and ready plug-in; refused after Close.
  Result<Release> Acquire(const std::string& id);
  // Also a plug-in being disabled, removed or updated, for work that must finish on it.
  Result<Release> AcquireContinuation(const std::string& id);
  // The plug-in whose generation provider has this id.
  Result<Release> AcquireGeneration(const std::string& generation_id);
  // The agent capability of the plug-in that owns the model connection.
  Result<Release> AcquireConnection(std::string_view connection_id);

  // --- Lifecycle. Disable and Uninstall only record the wish; queued drain steps retire the
  // plug-in once it holds no lease.
  Error Disable(const std::string& id);
  Error Uninstall(const std::string& id);
  Result<Installation> Reinstall(const Context& ctx, const std::string& id);
  void BindRetirement(RetireFunc retire);
  void BindToolHooks(ToolHooks hooks);
  // Starts the operation queue worker and the page-session expiry; once, and never after
  // Close.
  void Start();
  // Refuses new leases, operations and starts, and ends the background work. Returns when
  // that is done or ctx ends (shutdown then goes on in the background).
  Error Close(const Context& ctx);
  // Cancelled when the package manager closes; management operations run under it.
  Context ControlContext() const { return control_ctx_; }
  // One drain step under the plug-in's mutation lock, which the caller holds: true when the
  // plug-in's disabling or removal is complete.
  Result<bool> Drain(const Context& ctx, const std::string& id);
  // Moves the live package of a removed plug-in to its retained directory, naming one first.
  Error RetainPackage(Installation* record);

  // --- The operation queue.
  Result<PluginOperation> EnqueueOperation(PluginOperation operation);
  Result<PluginOperation> QueueOperation(const std::string& id, const std::string& version,
                                         const std::string& action);
  // Stages a user's archive for a queued import; trusted as for InstallLocal. An archive in
  // a file is copied in pieces.
  Result<PluginOperation> QueueLocal(const ArchiveInput& archive, bool trusted);
  // The latest operation of each plug-in, by plug-in id.
  std::vector<PluginOperation> ListOperations() const;

  // --- The official catalog and its downloads.
  Result<OfficialCatalog> Catalog(const Context& ctx) const;
  Result<Installation> InstallOfficial(const Context& ctx, const std::string& id,
                                       const std::string& version);
  Result<Installation> UpdateOfficial(const Context& ctx, const std::string& id,
                                      const std::string& version);
  Result<Installation> InstallCurrentOfficial(const Context& ctx, const std::string& id,
                                              const std::string& version);
  Result<Installation> DownloadOfficial(const Context& ctx, const std::string& id,
                                        const std::string& version, InstallKind kind);
  // An HTTPS GET of at most limit bytes, without redirects.
  Result<std::string> Download(const Context& ctx, const std::string& url, int64_t limit) const;
  // Tests only: the transport of downloads (for a test server's own certificate authority).
  void UseDownloadTransportForTesting(std::shared_ptr<httpclient::Transport> transport);
  // Tests only: called where a crash can interrupt an update, with "moved" once the old
  // package is aside and "published" once the new one is live.
  void SetUpdateCheckpointForTesting(std::function<void(std::string_view)> checkpoint);

  // --- Activation and installation.
  // Stores the host's activation callback and activates the installed packages. Called once,
  // right after construction.
  Error Bind(ActivateFunc activate);
  // After Bind, by the studio's own host: installs the official packages the host carries
  // itself (EmbeddedOfficialManifests) where they were never installed, so they work
  // without the catalog. Failures are logged; the catalog still offers the package.
  void InstallEmbeddedPackages();
  // Binds the runtime manager's registration of plug-in runtime resources, and their
  // unregistration when a plug-in is retired.
  void BindToolResources(ToolResourcesFunc register_resources,
                         ToolResourcesRetireFunc unregister_resources = {});
  // Re-enables and activates an installed plug-in.
  Error Activate(const std::string& id);
  // Installs a user's archive; the user must have acknowledged that it runs local code.
  Result<Installation> InstallLocal(const ArchiveInput& archive, bool trusted);

  // --- Steps shared with the operation queue, updates and retained packages.
  // The installation pipeline; entry is the catalog's listing of an official download.
  Result<Installation> Install(const ArchiveInput& archive, std::string_view source,
                               const CatalogEntry* entry, InstallKind kind);
  // The pipeline past extraction: package is the extraction directory's root.
  Result<Installation> InstallExtracted(const std::string& extraction_dir,
                                        const ConfinedRoot& package, std::vector<std::string> files,
                                        const std::string& sha256, std::string_view source,
                                        const CatalogEntry* entry, InstallKind kind);
  // An official package of the host's own, given as its manifest (no archive to unpack).
  Result<Installation> InstallEmbedded(const generationengine::pluginrpc::Manifest& manifest);
  // Writes installation.json into the extraction directory, moves it to "<root>/<id>" and
  // saves the lifecycle record; sets record->directory.
  Error Publish(const std::string& extraction_dir, Installation* record);
  // A failed activation keeps the published package: its error wraps ErrActivationFailed and
  // carries the record, state failed, as its payload.
  Result<Installation> PublishAndActivate(const std::string& extraction_dir, Installation record);
  // The checks every activation passes, then the host's callback.
  Error ActivatePackageChecked(const Installation& record);
  // The in-memory state only; nothing is written.
  void SetState(const std::string& id, std::string_view state);
  // Writes the lifecycle record (the previous one kept as .bak), then replaces the
  // in-memory record.
  Error Save(Installation record);
  // The plug-in's mutation lock, held until the release runs.
  Release LockPlugin(const std::string& id);
  // Registers the record's declared runtime resources, if any.
  Error ActivateToolResources(const Installation& record);
  // The record's retained package is its own entry of .retained/ and holds its manifest.
  Error ValidateRetainedPackage(const Installation& record) const;
  // Copies the plug-in's retained files that the form restores into destination; links are
  // recreated, never followed, and nothing there is replaced but the record's package files.
  Error RestoreRetainedFiles(const std::string& destination, RestoreForm form,
                             const Installation& record) const;

 private:
  friend std::unique_ptr<Service> NewRegistry(std::string_view data_root,
                                              std::string_view catalog_url, bool quorvel_only,
                                              const std::vector<BuiltinRegistration>& builtins);
  Service(std::string root, std::string catalog_url, bool quorvel_only);

  Error Initialize(const std::vector<BuiltinRegistration>& builtins);
  Error AcceptBuiltinTools(const BuiltinRegistration& registration);
  void EnsureBuiltins();
  Error ValidateBuiltin(const Installation& record) const;
  void BlockRecord(const std::string& id, const Error& err);
  Error LoadPackageRecord(const std::string& name);
  Error LoadStates();
  void RemoveInterruptedWork(const ConfinedRoot& root, const std::vector<DirEntry>& entries) const;
  Error LoadStateRecord(const std::string& id);
  Error AcceptRepublished(const Installation& record, bool* replaced);
  // The pending record of an update in progress, checked again against the rules.
  Result<Installation> PendingUpdate(const Installation& current) const;
  Result<Installation> QueueUpdate(Installation current, const std::string& extraction_dir,
                                   bool from_unsupported, Installation next);
  Error GateWrite(const std::string& id) const;
  ActivateFunc Activation() const;
  Result<Release> AcquireLease(const std::string& id, bool continuation);
  Result<bool> DrainStep(const Context& ctx, const std::string& id);
  void MarkDrainFailed(const std::string& id);
  void MarkUpdateFailed(const std::string& id);
  Error FinishUpdate(const Installation& record);
  Result<Installation> ReinstallRetained(const Context& ctx, const std::string& id);
  Error RetireToolResources(const Context& ctx, const Installation& record);
  void ExpireUISessions(bool all) const;
  Error CheckOperation(const PluginOperation& operation) const;
  void SetOperationState(const std::string& id, std::string_view state, std::string_view reason);
  void RunOperationQueue(const Context& ctx);
  void RecoverRetirements(const Context& ctx, std::set<std::string>* settled);
  Error RunQueuedOperation(const Context& ctx, const PluginOperation& operation);
  Error RetryUpdate(const PluginOperation& operation);
  Error WaitForRetirement(const Context& ctx, const std::string& id);
  void RemoveStagedArchives();

  const std::string root_;
  const std::string catalog_url_;
  const bool quorvel_only_;
  // Written only by start-up, before the service is shared.
  Error storage_err_;
  std::set<std::string> blocked_;
  std::vector<LoadIssue> load_issues_;
  std::map<std::string, BuiltinRegistration> builtins_;

  // Guards installed_, leases_, the operation queue, the background work and the bound
  // callbacks.
  mutable std::shared_mutex mu_;
  std::map<std::string, Installation> installed_;
  std::map<std::string, int64_t> leases_;
  ActivateFunc activate_;
  RetireFunc retire_;
  ToolResourcesFunc register_tool_resources_;
  ToolResourcesRetireFunc unregister_tool_resources_;
  ToolHooks hooks_;
  std::shared_ptr<httpclient::Transport> download_transport_;
  std::function<void(std::string_view)> update_checkpoint_;
  // The latest operation of each plug-in, and the ids waiting in arrival order.
  std::map<std::string, PluginOperation> update_requests_;
  std::vector<std::string> update_queue_;
  bool started_ = false;
  bool closed_ = false;
  CancelFunc cancel_;
  OneShot done_;
  std::optional<OneShot> close_done_;
  std::thread background_;
  std::thread closer_;
  Context control_ctx_;
  CancelFunc control_cancel_;

  // Wakes the queue worker; one pending wake-up at most.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;

  // Serialises every call of the host's activation and retirement callbacks.
  std::mutex mutations_;

  struct MutationLock {
    std::mutex mu;
    int refs = 0;
  };
  std::mutex mutation_mu_;
  std::map<std::string, std::shared_ptr<MutationLock>> mutation_locks_;
};

// The package manager over "<data_root>/.quorvel-pluvo/model-plugins". Never fails: a
// storage failure at start-up is kept and reported by AvailabilityError and LoadIssues. In
// restricted mode (quorvel_only) it serves only the built-in plug-in and touches no file.
std::unique_ptr<Service> NewRegistry(std::string_view data_root, std::string_view catalog_url,
                                     bool quorvel_only,
                                     const std::vector<BuiltinRegistration>& builtins);

}  // namespace pluvo::service::pluginstore
