// The plug-in operation queue: requests are checked and queued at once, and one worker
// carries them out in arrival order, waiting for each plug-in's retirement where the action
// asks for one. Before each operation the worker finishes the retirements that records on
// disk still demand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/isolation.h"
#include "services/server/internal/service/pluginstore/package_archive.h"
#include "services/server/internal/service/pluginstore/package_rules.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;

// The pause between two Drain attempts in WaitForRetirement.
constexpr std::chrono::milliseconds kRetirementPoll{250};
constexpr int64_t kMaxQueuedManifestBytes = 2 << 20;

// Whether the action leaves the plug-in to be retired before it counts as done.
bool AwaitsRetirement(std::string_view action) {
  // An import is missing here because its case depends on the record: RunQueuedOperation waits
  // only when the import turned out to replace an installed version.
  return action == kActionUpdate || action == kActionInstallCurrent || action == kActionDisable ||
         action == kActionUninstall;
}

// An empty path means that the operation has no archive. Failures are ignored, so removing a file
// that is already gone does no harm, and several cleanup paths rely on that.
void RemoveFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// The staged archive, opened for reading in place; it is never read into memory whole.
Result<UniqueFd> OpenStagedArchive(const std::string& path, int64_t* size) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and fstat examines the open
  // descriptor rather than the path, so the file checked is the file read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPackageBytes) {
    return ErrVerificationFailed();
  }
  *size = st.st_size;
  return fd;
}

}  // namespace

std::string_view OperationFailureReason(const Error& err) {
  // Holds accessor functions instead of errors, so the table needs no error object to exist when
  // it is built.
  struct Mapping {
    const Error& (*error)();
    std::string_view reason;
  };
  static const Mapping kReasons[] = {
      {ErrCatalogUnavailable, "model_plugin_catalog_unavailable"},
      {ErrVersionNotFound, "model_plugin_version_unavailable"},
      {ErrDownloadFailed, "model_plugin_download_failed"},
      {ErrVerificationFailed, "model_plugin_package_invalid"},
      {rpc::ErrUnsupportedHost, "model_plugin_host_incompatible"},
      {ErrUpdateIncompatible, "model_plugin_update_incompatible"},
      {ErrBackupUnavailable, "model_plugin_backup_unavailable"},
      {ErrRetainedDataConflict, "model_plugin_retained_data_conflict"},
      {ErrActivationFailed, "model_plugin_activation_failed"},
  };
  // The first match wins and wrapped errors count, so a download failure that carries its cause is
  // still reported as a download failure.
  for (const Mapping& mapping : kReasons) {
    if (Is(err, mapping.error())) return mapping.reason;
  }
  return "model_plugin_operation_failed";
}

Result<PluginOperation> Service::QueueOperation(const std::string& id, const std::string& version,
                                                const std::string& action) {
  return EnqueueOperation({.plugin_id = id, .version = version, .action = action});
}

Result<PluginOperation> Service::EnqueueOperation(PluginOperation operation) {
  const std::string& id = operation.plugin_id;
  if (quorvel_only_ || blocked_.contains(id)) return ErrRecordUnavailable();
  if (storage_err_) return ErrStorageUnavailable();
  std::unique_lock lock(mu_);
  if (closed_ || !started_) return ErrLifecycleChanged();
  // A plug-in has at most one unfinished request. A finished one stays listed until the next
  // request for the same id replaces it.
  auto current = update_requests_.find(id);
  if (current != update_requests_.end() && !current->second.Finished()) {
    const PluginOperation& queued = current->second;
    // A request with an archive never counts as a repeat, because it brings a newly staged file
    // that the queued operation would not use. It is refused instead, and QueueLocal deletes that
    // file.
    if (queued.version == operation.version && queued.action == operation.action &&
        operation.archive.empty()) {
      return queued;  // a repeated request
    }
    return ErrLifecycleChanged();
  }
  PLUVO_TRY(CheckOperation(operation));
  operation.state = std::string(kOperationQueued);
  // Counts from 1, so a request that finds two others waiting gets 3. The stored number is not
  // updated as the queue moves; ListOperations works it out afresh.
  operation.position = static_cast<int64_t>(update_queue_.size()) + 1;
  operation.reason.clear();
  update_requests_[id] = operation;
  update_queue_.push_back(id);
  {
    // The flag is set under wake_mu_ so that a worker which has just found the queue empty but is
    // not yet waiting still sees it; a bare notify would be lost in that gap. Here wake_mu_ is
    // taken while mu_ is held, so nothing may take them in the opposite order.
    std::lock_guard wake(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
  return operation;
}

// Called with mu_ held.
Error Service::CheckOperation(const PluginOperation& operation) const {
  auto found = installed_.find(operation.plugin_id);
  const Installation* record = found == installed_.end() ? nullptr : &found->second;
  const std::string_view action = operation.action;
  // An update that failed leaves the record in updating mode with its flag set. Only the same
  // version may be tried again: with 1.3 failed, a request for 1.4 is refused.
  const bool retry_of_failed_update = record != nullptr && record->mode == kModeUpdating &&
                                      record->update_failed &&
                                      record->update_version == operation.version;
  if (action == kActionInstall) {
    if (record != nullptr && record->mode != kModeUninstalled) return ErrLifecycleChanged();
    return Error();
  }
  if (action == kActionImport) {
    if (record == nullptr) return Error();
    // A local archive may not replace a plug-in that came from the official catalog.
    if (record->source != kSourceLocal) return ErrUpdateIncompatible();
    if (record->state == kStateUnsupported) return rpc::ErrUnsupportedHost();
    if (record->mode == kModeEnabled || record->mode == kModeDisabled ||
        record->mode == kModeUninstalled || retry_of_failed_update) {
      return Error();
    }
    return ErrLifecycleChanged();
  }
  if (action == kActionUpdate || action == kActionInstallCurrent) {
    // The two actions part on an uninstalled plug-in: install-current may bring it back, while an
    // update is refused.
    if (record == nullptr || record->source != kSourceOfficial || operation.version.empty() ||
        record->mode == kModeRemoving ||
        (record->mode == kModeUninstalled && action != kActionInstallCurrent) ||
        (record->mode == kModeUpdating && !retry_of_failed_update)) {
      return ErrLifecycleChanged();
    }
    return Error();
  }
  if (action == kActionActivate || action == kActionDisable || action == kActionUninstall ||
      action == kActionReinstall) {
    // A plug-in being removed accepts a single action, another uninstall, and only after the
    // removal has failed.
    if (record == nullptr || record->mode == kModeUpdating ||
        (record->mode == kModeRemoving &&
         !(action == kActionUninstall && record->removal_failed))) {
      return ErrLifecycleChanged();
    }
    if ((action == kActionUninstall || action == kActionReinstall) &&
        builtins_.contains(operation.plugin_id)) {
      return ErrBuiltinIdentity();
    }
    return Error();
  }
  // Unknown actions stop here, before they can be queued.
  return ErrVerificationFailed();
}

Result<PluginOperation> Service::QueueLocal(const ArchiveInput& archive, bool trusted) {
  if (storage_err_) return ErrStorageUnavailable();
  // Nothing may be staged where no package directory exists.
  if (quorvel_only_) return ErrRecordUnavailable();
  if (!trusted || archive.size() > kMaxPackageBytes) {
    return ErrVerificationFailed();
  }
  // The entry count is checked before any entry is decoded.
  Result<size_t> entries = CountArchiveEntries(archive);
  if (!entries.ok() || *entries > kMaxPackageEntries) return ErrVerificationFailed();
  // Each entry is decoded over the same record as it is read, so only one is held at a time.
  rpc::Manifest manifest;
  Error read = ForEachEntryNamed(
      archive, "manifest.json", kMaxQueuedManifestBytes, [&](std::string_view text) {
        return json::UnmarshalComplete(text, &manifest, {.allow_unknown_fields = true});
      });
  if (read) return ErrVerificationFailed();
  // The manifest is checked before anything is written, so a rejected package leaves no staged
  // file behind.
  PLUVO_TRY(ValidateManifest(false, manifest));

  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(16));
  const std::string name = ".queued-import-" + suffix + ".zip";
  const std::string path = filepath::Join(root_, name);
  {
    // O_EXCL refuses an existing name, so an import can never write into another's staged file.
    // The enclosing block closes the descriptor before the operation is queued, since the worker
    // may open the file at once.
    PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    // Close is checked too, because a write error may surface only there. A partial copy is
    // removed.
    if (CopyArchive(archive, fd.get()) || fd.Close() != 0) {
      RemoveFile(path);
      return ErrVerificationFailed();
    }
  }
  Result<PluginOperation> queued = EnqueueOperation({.plugin_id = manifest.id,
                                                     .version = manifest.version,
                                                     .action = std::string(kActionImport),
                                                     .archive = path});
  // Once queued, the file belongs to the worker, which deletes it after the operation; a refused
  // request has no worker, so it is deleted here.
  if (!queued.ok()) RemoveFile(path);
  return queued;
}

std::vector<PluginOperation> Service::ListOperations() const {
  std::shared_lock lock(mu_);
  // Places come from the queue as it is now. A request stored with position 3 shows 2 once the
  // first in line has been taken.
  std::map<std::string, int64_t> positions;
  for (size_t i = 0; i < update_queue_.size(); ++i) {
    positions[update_queue_[i]] = static_cast<int64_t>(i) + 1;
  }
  std::vector<PluginOperation> out;
  out.reserve(update_requests_.size());
  for (const auto& [id, operation] : update_requests_) {
    PluginOperation shown = operation;
    auto position = positions.find(id);
    shown.position =
        position != positions.end() && operation.state == kOperationQueued ? position->second : 0;
    out.push_back(std::move(shown));
  }
  return out;
}

void Service::SetOperationState(const std::string& id, std::string_view state,
                                std::string_view reason) {
  std::unique_lock lock(mu_);
  auto it = update_requests_.find(id);
  // An id without a request is ignored, so reporting a state never creates an entry.
  if (it == update_requests_.end()) return;
  it->second.state = std::string(state);
  it->second.reason = std::string(reason);
  it->second.position = 0;
}

void Service::RunOperationQueue(const Context& ctx) {
  // Disabled plug-ins whose retirement is already settled.
  std::set<std::string> settled;
  // A cancellation wakes the wait for work.
  CancelRegistration wake_on_cancel = ctx.AfterCancel([this] {
    {
      std::lock_guard wake(wake_mu_);
      wake_pending_ = true;
    }
    wake_cv_.notify_one();
  });
  while (!ctx.Done()) {
    RecoverRetirements(ctx, &settled);
    if (ctx.Done()) break;

    std::optional<PluginOperation> operation;
    {
      std::unique_lock lock(mu_);
      // Leaving the queue and becoming running happen under one lock, so EnqueueOperation cannot
      // see the request in between. The worker continues with a copy and needs no lock while it
      // runs.
      if (!update_queue_.empty()) {
        const std::string id = update_queue_.front();
        update_queue_.erase(update_queue_.begin());
        PluginOperation& stored = update_requests_[id];
        stored.state = std::string(kOperationRunning);
        stored.position = 0;
        operation = stored;
      }
    }
    if (!operation) {
      std::unique_lock wake(wake_mu_);
      // The predicate covers spurious wake-ups and a flag set before the wait began. A flag left
      // over from work already done costs just one more pass. Cancellation sets it too, and the
      // loop condition then ends the worker.
      wake_cv_.wait(wake, [&] { return wake_pending_; });
      wake_pending_ = false;
      continue;
    }

    const std::string& id = operation->plugin_id;
    Error err = PluginCall(id, "queued " + operation->action,
                           [&] { return RunQueuedOperation(ctx, *operation); });
    // The archive is removed on success and failure alike, so retrying an import means staging it
    // again.
    RemoveFile(operation->archive);
    if (err) {
      // A record left in updating mode is marked failed. The recovery pass then leaves it alone,
      // and CheckOperation accepts a retry of the same version.
      std::optional<Installation> record = Lookup(id);
      if (record && record->mode == kModeUpdating) MarkUpdateFailed(id);
      SetOperationState(id, kOperationFailed, OperationFailureReason(err));
      Log().Warn("queued plugin operation failed; remaining operations will continue",
                 {{"plugin", id}, {"action", operation->action}, {"error", err}});
    } else {
      // Its retirement was just awaited; the recovery pass must not retire it again.
      if (operation->action == kActionDisable) settled.insert(id);
      SetOperationState(id, kOperationCompleted, "");
    }
  }
  // The callback captures this, so it is withdrawn before the worker returns.
  wake_on_cancel.Stop();
  // Requests still queued at cancellation will not run, so their archives are deleted here.
  RemoveStagedArchives();
}

void Service::RemoveStagedArchives() {
  std::unique_lock lock(mu_);
  for (auto& [id, operation] : update_requests_) {
    RemoveFile(operation.archive);
    operation.archive.clear();
  }
}

void Service::RecoverRetirements(const Context& ctx, std::set<std::string>* settled) {
  for (const Installation& record : List()) {
    const std::string& id = record.manifest.id;
    // A plug-in that has left disabled mode is forgotten, so disabling it again later leads to a
    // new retirement.
    if (record.mode != kModeDisabled) settled->erase(id);
    // Failed records wait for an explicit retry. Without this, the same failure would come back on
    // every pass, ahead of each queued operation.
    if (record.state == kStateUnsupported || record.state == kStateFailed || record.update_failed ||
        record.removal_failed) {
      continue;
    }
    const bool needed = record.mode == kModeUpdating || record.mode == kModeRemoving ||
                        (record.mode == kModeDisabled && !settled->contains(id));
    if (!needed) continue;
    // Blocks until this plug-in is retired, so queued operations wait behind it.
    Error err = WaitForRetirement(ctx, id);
    if (!err) {
      if (record.mode == kModeDisabled) settled->insert(id);
      continue;
    }
    // Cancellation is not a failure of the plug-in, so nothing is recorded and the next start can
    // resume from the record.
    if (ctx.Done()) return;
    Log().Warn("retained plugin operation requires retry", {{"plugin", id}, {"error", err}});
    std::unique_lock lock(mu_);
    // An existing request is kept whatever its state, since it is what the user asked for.
    if (update_requests_.contains(id)) continue;
    std::string action(record.mode == kModeUpdating   ? kActionUpdate
                       : record.mode == kModeRemoving ? kActionUninstall
                                                      : kActionDisable);
    // Entered among the requests but not in the queue: it is listed as failed, with an action that
    // suits the record's mode, and does not run by itself.
    update_requests_[id] = PluginOperation{.plugin_id = id,
                                           .version = record.update_version,
                                           .action = std::move(action),
                                           .state = std::string(kOperationFailed),
                                           .reason = std::string(OperationFailureReason(err))};
  }
}

Error Service::RunQueuedOperation(const Context& ctx, const PluginOperation& operation) {
  const std::string& id = operation.plugin_id;
  const std::string_view action = operation.action;
  if (action == kActionImport) {
    int64_t size = 0;
    // ArchiveInput::File receives the bare descriptor, so archive has to stay open until
    // InstallLocal returns.
    PLUVO_ASSIGN_OR_RETURN(UniqueFd archive, OpenStagedArchive(operation.archive, &size));
    PLUVO_TRY(InstallLocal(ArchiveInput::File(archive.get(), size), true).error());
  } else if (action == kActionInstall) {
    PLUVO_TRY(DownloadOfficial(ctx, id, operation.version, InstallKind::kNew).error());
  } else if (action == kActionUpdate || action == kActionInstallCurrent) {
    // Looked up again because the record may have changed while the request waited in the queue.
    std::optional<Installation> record = Lookup(id);
    if (!record) return ErrLifecycleChanged();
    // The failed version needs no new download: RetryUpdate clears the flag, and the wait at the
    // end of this method carries the update on.
    if (record->mode == kModeUpdating && record->update_version == operation.version &&
        record->update_failed) {
      PLUVO_TRY(RetryUpdate(operation));
    } else {
      InstallKind kind = action == kActionUpdate ? InstallKind::kUpdate : InstallKind::kCurrent;
      PLUVO_TRY(DownloadOfficial(ctx, id, operation.version, kind).error());
    }
  } else if (action == kActionActivate) {
    PLUVO_TRY(Activate(id));
  } else if (action == kActionDisable) {
    PLUVO_TRY(Disable(id));
  } else if (action == kActionReinstall) {
    PLUVO_TRY(Reinstall(ctx, id).error());
  } else if (action == kActionUninstall) {
    {
      // The failure flag of an earlier removal is cleared and saved under the plug-in's lock
      // before Uninstall runs. unlock() comes before PLUVO_TRY, whose early return would otherwise
      // skip it.
      Release unlock = LockPlugin(id);
      std::optional<Installation> record = Lookup(id);
      Error cleared;
      if (record && record->mode == kModeRemoving && record->removal_failed) {
        record->removal_failed = false;
        cleared = Save(std::move(*record));
      }
      unlock();
      PLUVO_TRY(cleared);
    }
    PLUVO_TRY(Uninstall(id));
  } else {
    return Error();
  }
  // Read after the action, because only now does the record show whether an import became an
  // update of an installed plug-in.
  std::optional<Installation> now = Lookup(id);
  if (AwaitsRetirement(action) || (action == kActionImport && now && now->mode == kModeUpdating)) {
    // Announced before the wait, which can be long, so that a listing shows waiting rather than
    // running.
    SetOperationState(id, kOperationWaiting, "");
    return WaitForRetirement(ctx, id);
  }
  return Error();
}

// A failed update waits for the retry of the same version: the flag goes and the drain
// steps try again.
Error Service::RetryUpdate(const PluginOperation& operation) {
  Release unlock = LockPlugin(operation.plugin_id);
  std::optional<Installation> record = Lookup(operation.plugin_id);
  // Stands as the answer when the record has vanished; otherwise the result of Save replaces it.
  // Both paths reach the unlock below.
  Error err = ErrLifecycleChanged();
  if (record) {
    record->update_failed = false;
    err = Save(std::move(*record));
  }
  unlock();
  return err;
}

Error Service::WaitForRetirement(const Context& ctx, const std::string& id) {
  while (true) {
    // The lock is taken for one Drain step at a time and released before the pause, so other work
    // on the plug-in can get in between attempts.
    Release unlock = LockPlugin(id);
    Result<bool> step = Drain(ctx, id);
    unlock();
    // Drain has three outcomes: an error ends the wait, true means retired, and false means try
    // again after the pause. There is no limit on attempts; apart from those results, only
    // cancellation ends the loop.
    if (!step.ok()) return step.error();
    if (*step) return Error();
    if (ctx.WaitFor(kRetirementPoll)) return ctx.Err();
  }
}

}  // namespace pluvo::service::pluginstore
