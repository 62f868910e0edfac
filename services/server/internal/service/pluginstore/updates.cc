// Package updates in two halves: QueueUpdate stages the new package beside the live one and
// records the plug-in as updating; once no call holds the old package and the host let go
// of it, FinishUpdate moves the old package aside, assembles the new one with the
// plug-in's data and publishes and activates it. Each step can be repeated after an
// interruption, and nothing is deleted: the work directory and the old package stay.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"
#include "services/server/internal/service/pluginstore/compat.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/isolation.h"
#include "services/server/internal/service/pluginstore/package_rules.h"
#include "services/server/internal/service/pluginstore/record_files.h"
#include "services/server/internal/service/pluginstore/retained_files.h"
#include "services/server/internal/service/pluginstore/scoped_release.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;

constexpr std::string_view kUpdatesDir = ".updates";

// Reads the wall clock, as the value goes into a directory name that has to stay distinct across
// restarts of the process; a steady clock may start again from a low value.
int64_t NowNanos() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

// A rename replaces no half-copied state: the directory is at the old name or at the new one. It
// works only within one file system and does not sync the parent directories, which is left to the
// caller.
Error MoveDirectory(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
  return Error();
}

// O_EXCL makes a name that already exists an error, so a file listed twice fails and does not
// overwrite the first. The data is synced before the directory is published, and the close is
// checked because it can report a late write error.
Error WritePackageFile(const ConfinedRoot& dest, const std::string& name, std::string_view data) {
  std::string parent = filepath::Dir(name);
  if (parent != ".") PLUVO_TRY(dest.MkdirAll(parent, 0700));
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, dest.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (int code = WriteAll(fd.get(), data)) return SysError("write", name, code);
  if (::fsync(fd.get()) != 0) return SysError("sync", name, errno);
  if (fd.Close() != 0) return SysError("close", name, errno);
  return Error();
}

// WritePackageFile creates files with mode 0600, so the programs need the owner's execute bit
// added. An empty entrypoint is skipped. The mode is changed through the opened descriptor, so it
// applies to the very file found inside the package.
Error MakeExecutable(const ConfinedRoot& package, const rpc::Manifest& manifest) {
  std::vector<std::string> names = {manifest.entrypoint};
  names.insert(names.end(), manifest.executables.begin(), manifest.executables.end());
  for (const std::string& name : names) {
    if (name.empty()) continue;
    PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, package.OpenFile(name, O_RDONLY));
    if (::fchmod(fd.get(), 0700) != 0) return SysError("chmod", name, errno);
  }
  return Error();
}

}  // namespace

void Service::SetUpdateCheckpointForTesting(std::function<void(std::string_view)> checkpoint) {
  std::unique_lock lock(mu_);
  update_checkpoint_ = std::move(checkpoint);
}

// Prepares everything on disk first and saves the changed record last. If a step fails before
// that, the stored record still describes the live package, and a work directory may be left over.
// The returned record is the one that was saved.
Result<Installation> Service::QueueUpdate(Installation current, const std::string& extraction_dir,
                                          bool from_unsupported, Installation next) {
  {
    std::shared_lock lock(mu_);
    if (!retire_) return ErrLifecycleChanged();
  }
  const std::string& id = current.manifest.id;
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  PLUVO_TRY(root.MkdirAll(kUpdatesDir, 0700));
  // The random suffix gives every attempt its own work directory, so queuing the same plug-in
  // again does not mix with files of an earlier attempt.
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string work_name = std::string(kUpdatesDir) + "/" + id + "-" + suffix;
  PLUVO_TRY(root.Mkdir(work_name, 0700));
  PLUVO_TRY(SyncDirectory(root, kUpdatesDir));

  // An update from the unsupported state turns the plug-in on even if it was uninstalled.
  // Otherwise the mode carries over, so a disabled plug-in stays disabled.
  next.mode = from_unsupported ? std::string(kModeEnabled) : current.mode;
  next.installed_at = current.installed_at;
  next.state = std::string(kStatePending);
  // Encoded before `current` is changed below, so previous.json keeps the mode and state from
  // before the update.
  PLUVO_ASSIGN_OR_RETURN(std::string previous_bytes, EncodeInstallation(current));
  PLUVO_ASSIGN_OR_RETURN(std::string next_bytes, EncodeInstallation(next));
  PLUVO_TRY(WriteAtomic(root, work_name + "/previous.json", previous_bytes));
  PLUVO_TRY(WriteAtomic(root, work_name + "/next.json", next_bytes));
  PLUVO_TRY(MoveDirectory(extraction_dir, filepath::Join(root_, work_name + "/package")));
  PLUVO_TRY(SyncDirectory(root, work_name));

  // The files of an uninstalled plug-in already lie in its retained directory. Keeping that name
  // lets FinishUpdate find the directory and skip the move; in the other cases a new name is made,
  // such as ".retained/local.echo-update-" followed by the time.
  const bool keep_retained = from_unsupported && current.mode == kModeUninstalled;
  current.update_directory = work_name;
  current.update_version = next.manifest.version;
  if (!keep_retained) {
    current.retained_directory = ".retained/" + id + "-update-" + std::to_string(NowNanos());
  }
  current.update_from_unsupported = from_unsupported;
  current.mode = std::string(kModeUpdating);
  current.state = std::string(kModeUpdating);
  current.update_failed = false;
  PLUVO_TRY(Save(current));
  return current;
}

// Reads next.json again and checks it against the stored record, because a restart may lie between
// queuing and finishing. With update_version "2.0.0", a next.json that says "3.0.0" fails
// verification. Nothing is changed on disk here.
Result<Installation> Service::PendingUpdate(const Installation& current) const {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot work, root.OpenRoot(current.update_directory));
  PLUVO_ASSIGN_OR_RETURN(std::string bytes,
                         ReadRetainedPackageFile(work, "next.json", kMaxRetainedManifestBytes));
  Result<Installation> decoded = DecodeInstallation(bytes);
  if (!decoded.ok()) return ErrVerificationFailed();
  Installation pending = std::move(decoded).value();
  if (pending.source != current.source ||
      (pending.source != kSourceOfficial && pending.source != kSourceLocal) ||
      pending.manifest.id != current.manifest.id ||
      pending.manifest.version != current.update_version ||
      (pending.mode != kModeEnabled && pending.mode != kModeDisabled)) {
    return ErrVerificationFailed();
  }
  PLUVO_TRY(ValidateManifest(pending.source == kSourceOfficial, pending.manifest));
  if (!HostPlatformMatches(pending.manifest.platform, pending.manifest.arch)) {
    return ErrVerificationFailed();
  }
  // An update from the unsupported state must end enabled and follow the official compatibility
  // rule. A local package can never take this path: the next check refuses it whenever the flag is
  // set.
  if (current.update_from_unsupported &&
      (pending.mode != kModeEnabled || !CompatibleOfficialUpdate(current, pending.manifest))) {
    return ErrUpdateIncompatible();
  }
  if (pending.source == kSourceLocal &&
      (current.update_from_unsupported || !CompatibleLocalUpdate(current, pending.manifest))) {
    return ErrUpdateIncompatible();
  }
  return pending;
}

// Decides from the disk what is left to do: an existing retained directory means the old package
// was moved, and a package under the plug-in's id means the new one was published. Verification
// comes first, so a bad pending record fails before any file moves.
Error Service::FinishUpdate(const Installation& current) {
  PLUVO_ASSIGN_OR_RETURN(Installation pending, PendingUpdate(current));
  const std::string& id = current.manifest.id;
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  const std::string live = filepath::Join(root_, id);

  Result<struct stat> retained = root.Stat(current.retained_directory);
  if (!retained.ok() && !IsNotExist(retained.error())) return retained.error();
  if (!retained.ok()) {
    PLUVO_TRY(root.MkdirAll(filepath::Dir(current.retained_directory), 0700));
    PLUVO_TRY(MoveDirectory(live, filepath::Join(root_, current.retained_directory)));
    // A rename changes two directories, the one it leaves and the one it enters, so both are
    // synced.
    PLUVO_TRY(SyncDirectory(root, filepath::Dir(current.retained_directory)));
    PLUVO_TRY(SyncDirectory(root, "."));
  }
  std::function<void(std::string_view)> checkpoint;
  {
    // Copied under the lock and called after it is released, so the callback does not run with mu_
    // held.
    std::shared_lock lock(mu_);
    checkpoint = update_checkpoint_;
  }
  if (checkpoint) checkpoint("moved");
  if (current.update_from_unsupported) PLUVO_TRY(ValidateRetainedPackage(current));

  // Has to follow the move: until then the old package stands under this name and would be taken
  // for the published one.
  Result<struct stat> published = root.Stat(id);
  if (!published.ok() && !IsNotExist(published.error())) return published.error();
  if (!published.ok()) {
    PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
    // Built under a temporary name, so an interruption leaves nothing under the plug-in's id and
    // the next attempt assembles it afresh. Staged files are copied, not moved, for the same
    // reason.
    const std::string temp_name = ".update-work-" + suffix;
    PLUVO_TRY(root.Mkdir(temp_name, 0700));
    ScopedRelease cleanup([&] { root.RemoveAll(temp_name).Ignore(); });
    PLUVO_ASSIGN_OR_RETURN(ConfinedRoot temp, root.OpenRoot(temp_name));
    PLUVO_ASSIGN_OR_RETURN(ConfinedRoot staged,
                           root.OpenRoot(current.update_directory + "/package"));
    for (const std::string& name : pending.files) {
      PLUVO_ASSIGN_OR_RETURN(std::string bytes,
                             ReadRetainedPackageFile(staged, name, kMaxRetainedFileBytes));
      PLUVO_TRY(WritePackageFile(temp, name, bytes));
    }
    const std::string temp_dir = filepath::Join(root_, temp_name);
    PLUVO_TRY(RestoreRetainedFiles(
        temp_dir,
        current.update_from_unsupported ? RestoreForm::kFromUnsupported : RestoreForm::kUpdate,
        current));
    // Done while the package is still in the temporary directory, so it is not published with
    // programs that cannot be started.
    PLUVO_TRY(MakeExecutable(temp, pending.manifest));
    PLUVO_TRY(Publish(temp_dir, &pending));
  } else {
    // An earlier attempt published it: only that very package may stand there.
    Result<ConfinedRoot> package = root.OpenRoot(id);
    if (!package.ok()) return ErrRetainedDataConflict();
    Result<std::string> bytes =
        ReadRetainedPackageFile(*package, "installation.json", kMaxRetainedManifestBytes);
    if (!bytes.ok()) return ErrRetainedDataConflict();
    Result<Installation> found = DecodeInstallation(*bytes);
    // The version alone is not enough: the whole manifest and the archive digest must match the
    // pending record.
    if (!found.ok() || !ManifestsEqual(found->manifest, pending.manifest) ||
        found->sha256 != pending.sha256) {
      return ErrRetainedDataConflict();
    }
    pending.directory = live;
    PLUVO_TRY(Save(pending));
  }
  if (checkpoint) checkpoint("published");

  Installation stored = Lookup(id).value_or(pending);
  // A failed activation does not bring the old package back. The new one stays published and is
  // marked failed.
  if (Error err = PluginCall(id, "activation", [&] { return ActivatePackageChecked(stored); })) {
    SetState(id, kStateFailed);
    return err;
  }
  SetState(id, stored.mode == kModeDisabled ? kModeDisabled : kStateReady);
  return Error();
}

}  // namespace pluvo::service::pluginstore
