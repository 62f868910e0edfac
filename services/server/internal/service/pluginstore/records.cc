// Lifecycle records: reads of the in-memory records, save, and the start-up load of every
// .state/<id>.json with its repairs.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/isolation.h"
#include "services/server/internal/service/pluginstore/package_rules.h"
#include "services/server/internal/service/pluginstore/record_files.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

constexpr std::string_view kStateDir = ".state";
// The current record is copied to .bak as it is; it was written by save, so this only bounds
// a file someone replaced by hand.
constexpr size_t kMaxStateCopyBytes = 64 << 20;

// The result is relative to the package root, for instance ".state/local.echo.json". The id is not
// checked here, so Save tests it before writing.
std::string StatePath(const std::string& id) { return std::string(kStateDir) + "/" + id + ".json"; }

Error InvalidLifecycleRecord() {
  return Error("invalid plugin lifecycle record; original and backup retained");
}

}  // namespace

// Returns a copy made under the shared lock, which stays valid when Save later replaces the entry.
std::optional<Installation> Service::Lookup(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return std::nullopt;
  return it->second;
}

// Stricter than Lookup: a record that exists but is not Usable() counts as not installed.
bool Service::Installed(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = installed_.find(id);
  return it != installed_.end() && it->second.Usable();
}

// Copies under the lock and sorts after releasing it, so a writer waits no longer than the copying
// takes.
std::vector<Installation> Service::List() const {
  std::vector<Installation> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(installed_.size());
    for (const auto& [id, record] : installed_) out.push_back(record);
  }
  std::sort(out.begin(), out.end(), [](const Installation& a, const Installation& b) {
    return a.manifest.id < b.manifest.id;
  });
  return out;
}

// The first two conditions refuse every id. An empty id skips the last one and so asks only
// whether the store as a whole accepts writes.
Error Service::GateWrite(const std::string& id) const {
  if (quorvel_only_) return ErrRecordUnavailable();
  if (storage_err_) return ErrStorageUnavailable();
  if (!id.empty() && blocked_.contains(id)) return ErrRecordUnavailable();
  return Error();
}

// Writes the backup first, then the record, then the map. If a write fails, the map keeps the old
// record; if the process stops between the two writes, both files hold the previous one.
Error Service::Save(Installation record) {
  const std::string id = record.manifest.id;
  PLUVO_TRY(GateWrite(id));
  // The id names the record's files; anything else could name a path of its own.
  if (!IsPluginID(id)) return Error("invalid plugin installation record");
  // Set here whatever the caller passed, because LoadStateRecord refuses any other version at the
  // next start.
  record.lifecycle_version = kLifecycleVersion;
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  PLUVO_TRY(root.MkdirAll(kStateDir, 0700));
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, EncodeInstallation(record));
  // The old bytes are copied without decoding them. A missing file just means a first save without
  // a backup; any other read error ends the save before something is overwritten.
  Result<std::string> previous = root.ReadFile(StatePath(id), kMaxStateCopyBytes);
  if (previous.ok()) {
    PLUVO_TRY(WriteAtomic(root, StatePath(id) + ".bak", *previous));
  } else if (!IsNotExist(previous.error())) {
    return previous.error();
  }
  PLUVO_TRY(WriteAtomic(root, StatePath(id), bytes));
  // The exclusive lock covers only the map update, so readers do not wait for the disk writes
  // above.
  std::unique_lock lock(mu_);
  installed_[id] = std::move(record);
  return Error();
}

// A missing .state directory counts as success with nothing to load. A record that fails is handed
// to BlockRecord and the loop goes on, so one bad file does not keep the others from loading.
Error Service::LoadStates() {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  Result<std::vector<DirEntry>> entries = root.ReadDir(kStateDir);
  if (!entries.ok()) return IsNotExist(entries.error()) ? Error() : entries.error();
  for (const DirEntry& entry : *entries) {
    // Backups (.json.bak) and temporary files of atomic writes are never loaded.
    if (entry.name.size() <= 4 || !strings::HasSuffix(entry.name, ".json")) continue;
    // Cuts the five characters of ".json": "local.echo.json" gives "local.echo". A file named just
    // ".json" passes the length test and gives an empty id, which LoadStateRecord then refuses.
    std::string id = entry.name.substr(0, entry.name.size() - 5);
    Error err = PluginCall(id, "state recovery", [&] { return LoadStateRecord(id); });
    if (err) BlockRecord(id, err);
  }
  return Error();
}

// Fills installed_ without taking mu_, so it belongs to start-up, before other threads use the
// service. The caller must not hold mu_ either, since AcceptRepublished can reach Save, which
// locks it.
Error Service::LoadStateRecord(const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, ReadInstallationRecord(root, StatePath(id)));
  Result<Installation> decoded = DecodeInstallation(bytes);
  // The id in the manifest has to equal the one from the file name. A record for local.echo stored
  // as other.echo.json would otherwise be loaded under one id and saved under the other.
  if (!decoded.ok() || decoded->lifecycle_version != kLifecycleVersion ||
      decoded->manifest.id != id || !IsPluginID(id)) {
    return InvalidLifecycleRecord();
  }
  Installation record = std::move(decoded).value();
  PLUVO_TRY(ValidateLifecyclePaths(record));
  const std::string package_dir = filepath::Join(root_, id);

  // Handled ahead of the support checks below, which would turn the record into an unsupported one
  // and hide the update it is waiting for.
  if (record.update_from_unsupported) {
    if (record.source != kSourceOfficial || record.mode != kModeUpdating) {
      return ErrVerificationFailed();
    }
    PLUVO_TRY(PendingUpdate(record).error());
    record.directory = package_dir;
    record.state = std::string(kModeUpdating);
    installed_[id] = std::move(record);
    return Error();
  }

  if (record.source == kSourceBuiltin) {
    PLUVO_TRY(ValidateBuiltin(record));
    // The manifest from the file gives way to the one in builtins_, so a built-in does not keep an
    // outdated manifest from its record.
    record.manifest = builtins_.at(id).manifest;
  } else if (record.source == kSourceOfficial || record.source == kSourceLocal) {
    // An unsupported package is kept, not blocked, and its mode stays as recorded: a disabled
    // darwin/arm64 package on another platform loads with state "unsupported" and mode "disabled".
    if (!InstalledManifestSupported(&record) ||
        !HostPlatformMatches(record.manifest.platform, record.manifest.arch)) {
      record.directory = package_dir;
      record.state = std::string(kStateUnsupported);
      installed_[id] = std::move(record);
      return Error();
    }
  } else {
    return Error("unknown plugin source; data retained");
  }

  // An enabled plug-in starts as pending, not as running; the other four modes are taken over as
  // the state unchanged.
  if (record.mode == kModeEnabled) {
    record.state = std::string(kStatePending);
  } else if (record.mode == kModeDisabled || record.mode == kModeUpdating ||
             record.mode == kModeRemoving || record.mode == kModeUninstalled) {
    record.state = record.mode;
  } else {
    return Error("unknown plugin lifecycle state; data retained");
  }
  // A built-in has no package directory, so its path stays empty.
  record.directory = record.source == kSourceBuiltin ? std::string() : package_dir;

  // When replaced is set, the newer record has already been stored. Going on to the assignment
  // below would put the uninstalled one back over it.
  if (record.mode == kModeUninstalled) {
    bool replaced = false;
    PLUVO_TRY(AcceptRepublished(record, &replaced));
    if (replaced) return Error();
  }
  installed_[id] = std::move(record);
  return Error();
}

// A package published again after its uninstallation was recorded: a reinstallation that
// stopped between publishing and saving. Only the very package that was uninstalled, newer
// than the record, takes the record's place.
Error Service::AcceptRepublished(const Installation& record, bool* replaced) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  const std::string& id = record.manifest.id;
  Result<std::string> bytes = ReadInstallationRecord(root, id + "/installation.json");
  // No package file is the normal case after an uninstallation: replaced stays false and the
  // caller keeps its record.
  if (!bytes.ok()) return IsNotExist(bytes.error()) ? Error() : bytes.error();
  Result<Installation> published = DecodeInstallation(*bytes);
  // The time has to be strictly later, so an equal installed_at is refused too. Any mismatch is an
  // error, which blocks the id and leaves both files as they are.
  if (!published.ok() || published->mode != kModeEnabled ||
      !published->installed_at.After(record.installed_at) || published->manifest.id != id ||
      published->source != record.source || !ManifestsEqual(published->manifest, record.manifest)) {
    return Error("uninstalled plugin has unexpected package files; records and backup retained");
  }
  Installation next = std::move(published).value();
  next.directory = filepath::Join(root_, id);
  *replaced = true;
  // A supported package is saved, which moves the uninstalled record to .bak. An unsupported one
  // is only held in memory, so the file still says uninstalled and the same comparison is made at
  // the next start.
  if (InstalledManifestSupported(&next)) {
    next.state = std::string(kStatePending);
    return Save(std::move(next));
  }
  next.state = std::string(kStateUnsupported);
  installed_[id] = std::move(next);
  return Error();
}

}  // namespace pluvo::service::pluginstore
