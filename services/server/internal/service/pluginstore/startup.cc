// Start-up of the package manager: the built-in plug-in, built-in tool registrations, the
// scan of the package directory and the blocking of whatever cannot be used.
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "packages/base/filepath.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/log.h"
#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/generationengine/pluginrpc/host_compat.h"
#include "services/server/internal/service/pluginstore/builtin_manifest.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/isolation.h"
#include "services/server/internal/service/pluginstore/package_rules.h"
#include "services/server/internal/service/pluginstore/record_files.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

// Returned by Initialize both for a package root that is not a directory and for a .state entry
// that is not one.
Error NotRegularDirectory() { return Error("plugin storage is not a regular directory"); }

Error InvalidBuiltinRegistration() { return Error("invalid built-in tool registration"); }

// Leaves installed_at unset. EnsureBuiltins stamps the time before saving, while the quorvel_only_
// mode keeps the zero time because its record is never saved.
Installation BuiltinRecord(const generationengine::pluginrpc::Manifest& manifest) {
  Installation record;
  record.manifest = manifest;
  record.source = std::string(kSourceBuiltin);
  record.state = std::string(kStatePending);
  record.mode = std::string(kModeEnabled);
  return record;
}

}  // namespace

Service::Service(std::string root, std::string catalog_url, bool quorvel_only)
    : root_(std::move(root)), catalog_url_(std::move(catalog_url)), quorvel_only_(quorvel_only) {
  std::tie(control_ctx_, control_cancel_) = WithCancel(Context::Background());
}

// Returns a service even when Initialize fails. Callers learn of the failure through
// AvailabilityError and LoadIssues, not through a null pointer.
std::unique_ptr<Service> NewRegistry(std::string_view data_root, std::string_view catalog_url,
                                     bool quorvel_only,
                                     const std::vector<BuiltinRegistration>& builtins) {
  std::unique_ptr<Service> service(
      new Service(filepath::Join(data_root, ".quorvel-pluvo", "model-plugins"),
                  std::string(catalog_url), quorvel_only));
  Error err = PluginCall("registry", "startup", [&] { return service->Initialize(builtins); });
  if (err) {
    // A failed start offers no records at all, so whatever was loaded before the failing step is
    // dropped. The added issue has no plugin_id, which sets it apart from the issues BlockRecord
    // adds.
    service->storage_err_ = err;
    service->installed_.clear();
    service->load_issues_.push_back({.code = std::string(kIssueStorageUnavailable)});
    Log().Error("model plugin storage unavailable; workspace will start without plugins",
                {{"error", err}});
  }
  return service;
}

// Two kinds of failure are kept apart: trouble with one plug-in goes to BlockRecord and start-up
// continues, while trouble with the storage itself is returned and ends in NewRegistry as a
// service without plug-ins. The steps depend on their order, as noted below.
Error Service::Initialize(const std::vector<BuiltinRegistration>& builtins) {
  const std::string builtin_id(kBuiltinQuorvelID);
  // Declared before the caller's registrations, so that AcceptBuiltinTools sees the id as taken
  // and refuses a registration that reuses it.
  Error declared = PluginCall(builtin_id, "declaration", [&] {
    builtins_[builtin_id] = BuiltinRegistration{.manifest = BuiltinQuorvelManifest()};
    return Error();
  });
  if (declared) BlockRecord(builtin_id, declared);
  // The return below also comes before the loop over the caller's registrations, so in this mode
  // they are ignored.
  if (quorvel_only_) {
    // Nothing of the package directory is read or written in this mode.
    if (!blocked_.contains(builtin_id)) {
      // Put straight into the map instead of through Save. An id that is not blocked was declared
      // successfully, so at() finds it.
      installed_[builtin_id] = BuiltinRecord(builtins_.at(builtin_id).manifest);
    }
    return Error();
  }
  // A rejected registration blocks its id. With a repeated id this also takes out the registration
  // accepted first, since EnsureBuiltins skips blocked ids.
  for (const BuiltinRegistration& registration : builtins) {
    const std::string& id = registration.manifest.id;
    Error err = PluginCall(id, "declaration", [&] { return AcceptBuiltinTools(registration); });
    if (err) BlockRecord(id, err);
  }

  PLUVO_TRY(MkdirAll(root_, 0700));
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return SysError("stat", root_, errno);
  if (!S_ISDIR(st.st_mode)) return NotRegularDirectory();
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  // A missing .state is normal on a first start and passes. A .state of another type, or a failure
  // to look at it, ends the start before anything below the root is removed or loaded.
  Result<struct stat> state_dir = root.Stat(".state");
  if (state_dir.ok() && !S_ISDIR(state_dir->st_mode)) return NotRegularDirectory();
  if (!state_dir.ok() && !IsNotExist(state_dir.error())) return state_dir.error();

  PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, root.ReadDir("."));
  RemoveInterruptedWork(root, entries);
  PLUVO_ASSIGN_OR_RETURN(entries, root.ReadDir("."));
  // Must run before the package loop, which skips names already in installed_ or blocked_. A saved
  // state record thereby wins over the installation.json in the package directory.
  PLUVO_TRY(LoadStates());
  for (const DirEntry& entry : entries) {
    // Plain files are no packages, and names with a leading dot belong to the manager's own areas,
    // such as .state and .updates.
    if (entry.type != FileType::kDirectory || entry.name.starts_with(".") ||
        blocked_.contains(entry.name) || installed_.contains(entry.name)) {
      continue;
    }
    Error err =
        PluginCall(entry.name, "package recovery", [&] { return LoadPackageRecord(entry.name); });
    if (err) BlockRecord(entry.name, err);
  }
  // Comes last so that a state record or package directory that took a built-in id is already in
  // installed_. It is then checked and blocked rather than replaced by a fresh record.
  EnsureBuiltins();
  return Error();
}

// What a kill left of the writers below the root, before anything reads it: the package
// extractions and update workspaces renamed into place, the records written atomically, and
// the import and management scratch, whose queue lives in memory only.
void Service::RemoveInterruptedWork(const ConfinedRoot& root,
                                    const std::vector<DirEntry>& entries) const {
  constexpr size_t kSuffixDigits = 16;
  // The results of all removals below are discarded, so a leftover that cannot be removed does not
  // stop the start.
  const Time cutoff = ProcessStartTime();
  (void)RemoveInterruptedWrites(
      root, ".", entries, cutoff,
      [](std::string_view name) {
        return IsHexTempName(name, ".install-", kSuffixDigits) ||
               IsHexTempName(name, ".update-work-", kSuffixDigits) ||
               IsHexTempName(name, ".control-", kSuffixDigits);
      },
      TempEntryKind::kDirectories);
  (void)RemoveInterruptedWrites(root, ".", entries, cutoff, [](std::string_view name) {
    // Queued imports carry twice the digits of the directory names above, 2 * 16 = 32, followed by
    // .zip.
    return IsHexTempName(name, ".queued-import-", 2 * kSuffixDigits, ".zip");
  });
  (void)RemoveInterruptedWritesBelow(root, ".state", cutoff, &IsAtomicWriteTempName);
  for (const char* dir : {".control-operations", ".updates"}) {
    (void)RemoveInterruptedWritesBelow(root, dir, cutoff, &IsAtomicWriteTempName,
                                       TempEntryKind::kFiles, 1);
  }
}

// Enters the registration in builtins_ only after every check has passed. No installation record
// is made here; EnsureBuiltins does that once the saved states are known.
Error Service::AcceptBuiltinTools(const BuiltinRegistration& registration) {
  const generationengine::pluginrpc::Manifest& manifest = registration.manifest;
  // The order matters: contributions and agent are tested before they are dereferenced, and the
  // Validate call below relies on contributions being present.
  if (manifest.id.empty() || builtins_.contains(manifest.id) || !registration.executor ||
      !manifest.contributions || !manifest.contributions->agent ||
      !manifest.contributions->agent->tools) {
    return InvalidBuiltinRegistration();
  }
  PLUVO_TRY(manifest.contributions->Validate(manifest.capabilities));
  PLUVO_TRY(manifest.CheckHost(generationengine::pluginrpc::DefaultHostSupport()));
  builtins_[manifest.id] = registration;
  return Error();
}

// Loads a package that has no state record, from its installation.json alone. Nothing is written,
// and installed_ changes only after the last check, so a failure leaves no half-checked record
// behind.
Error Service::LoadPackageRecord(const std::string& name) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  PLUVO_ASSIGN_OR_RETURN(std::string bytes,
                         ReadInstallationRecord(root, name + "/installation.json"));
  Result<Installation> decoded = DecodeInstallation(bytes);
  // The directory name is the key in installed_, so it has to equal the id in the manifest. A
  // record for local.echo lying in other.echo is refused.
  if (!decoded.ok() || decoded->manifest.id != name) {
    return Error("invalid plugin installation record");
  }
  Installation record = std::move(decoded).value();
  // The built-in source is refused here as well, so a package directory cannot pass itself off as
  // built in.
  if (record.source != kSourceOfficial && record.source != kSourceLocal) {
    return Error("unknown plugin source");
  }
  // The stored state is replaced by one worked out for this host: pending when platform and
  // architecture match, otherwise unsupported. When the manifest is not supported, no state is
  // assigned here.
  if (InstalledManifestSupported(&record)) {
    record.state = std::string(HostPlatformMatches(record.manifest.platform, record.manifest.arch)
                                   ? kStatePending
                                   : kStateUnsupported);
  }
  // Derived from the root of this start, whatever the record held.
  record.directory = filepath::Join(root_, name);
  // The record is written with mode enabled when a package is published; anything else is
  // a publication that did not finish.
  if (record.state != kStateUnsupported && record.mode != kModeEnabled) {
    return Error("incomplete plugin publication");
  }
  installed_[name] = std::move(record);
  return Error();
}

// Saves a record for a registered built-in that has none and validates those that exist.
// BlockRecord changes blocked_ and installed_ but not builtins_, so calling it inside this loop
// leaves the iteration valid.
void Service::EnsureBuiltins() {
  for (const auto& [id, registration] : builtins_) {
    if (blocked_.contains(id)) continue;
    auto it = installed_.find(id);
    if (it != installed_.end()) {
      if (Error err = ValidateBuiltin(it->second)) BlockRecord(id, err);
      continue;
    }
    Installation record = BuiltinRecord(registration.manifest);
    // Stamped only when the record is first created; later starts find the saved one and take the
    // branch above.
    record.installed_at = Time::Now();
    if (Error err = Save(std::move(record))) BlockRecord(id, err);
  }
}

// Checks a loaded record against its registration without changing it. The manifest version is not
// compared, so a record saved under an older version still passes.
Error Service::ValidateBuiltin(const Installation& record) const {
  auto it = builtins_.find(record.manifest.id);
  if (it == builtins_.end() || record.source != kSourceBuiltin ||
      record.manifest.host_integration != it->second.manifest.host_integration ||
      !record.manifest.entrypoint.empty() || record.manifest.generation ||
      !record.retained_directory.empty() ||
      (record.mode != kModeEnabled && record.mode != kModeDisabled)) {
    return Error("invalid built-in plugin state; original and backup retained");
  }
  return Error();
}

// Takes an id out of use for this run: it leaves installed_ and enters blocked_, which the package
// loop and EnsureBuiltins consult. The id must not refer to a string stored inside installed_,
// because the erase would destroy it before its later uses.
void Service::BlockRecord(const std::string& id, const Error& err) {
  blocked_.insert(id);
  installed_.erase(id);
  // A directory name need not be a plug-in id. For "Local.Echo" the issue carries an empty
  // plugin_id, and only the log shows the name.
  load_issues_.push_back({.plugin_id = IsPluginID(id) ? id : std::string(),
                          .code = std::string(kIssueRecordUnavailable)});
  Log().Warn("model plugin record unavailable; original files retained",
             {{"plugin", id}, {"error", err}});
}

// Returns a copy made under the lock, so callers can keep it while the service goes on.
std::vector<LoadIssue> Service::LoadIssues() const {
  std::shared_lock lock(mu_);
  return load_issues_;
}

// Gives one fixed error; the underlying cause appears in the log entry written by NewRegistry.
Error Service::AvailabilityError() const {
  return storage_err_ ? ErrStorageUnavailable() : Error();
}

}  // namespace pluvo::service::pluginstore
