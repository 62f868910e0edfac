// Installation of plug-in ZIP archives: extraction into a private directory, the checks of
// the package against this host and the installed records, and its publication as
// "<root>/<id>" followed by activation.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"
#include "packages/generationengine/pluginrpc/errors.h"
#include "services/server/internal/service/pluginstore/compat.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/isolation.h"
#include "services/server/internal/service/pluginstore/package_archive.h"
#include "services/server/internal/service/pluginstore/package_rules.h"
#include "services/server/internal/service/pluginstore/record_files.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;

// 2 MiB (2,097,152 bytes), the cap handed to the read of manifest.json before it is parsed.
constexpr size_t kMaxManifestBytes = 2 << 20;

// Linear scan that ignores case, so an asset declared as "UI/Page.html" is satisfied by an
// archived "ui/page.html".
bool ContainsFolded(const std::vector<std::string>& files, std::string_view name) {
  for (const std::string& file : files) {
    if (strings::EqualFold(file, name)) return true;
  }
  return false;
}

// Both paths used here lie under root_, as rename(2) cannot cross file systems. It also refuses to
// replace a non-empty directory, so publishing does not overwrite a package that is already live.
Error RenamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
  return Error();
}

// The entry point and every declared executable exist as regular files (no link on the way)
// and become executable by their owner only.
Error PrepareExecutables(const ConfinedRoot& package, const rpc::Manifest& manifest) {
  std::vector<std::string> names = {manifest.entrypoint};
  names.insert(names.end(), manifest.executables.begin(), manifest.executables.end());
  for (const std::string& name : names) {
    // An empty name declares nothing to check. The package written by InstallEmbedded holds
    // manifest.json alone, so any other name in its manifest fails below as missing.
    if (name.empty()) continue;
    Result<struct stat> st = package.Stat(name);
    if (!st.ok() || !S_ISREG(st->st_mode)) return Error("plugin executable missing");
    PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, package.OpenFile(name, O_RDONLY));
    // The mode is set through the descriptor opened under the package root, not by resolving the
    // path a second time.
    if (::fchmod(fd.get(), 0700) != 0) return SysError("chmod", name, errno);
  }
  return Error();
}

}  // namespace

// Passes no catalog entry, so no identity comparison takes place; kLocal is what lets
// InstallExtracted treat a repeated archive as a no-op or a retry, and a changed one as an update.
Result<Installation> Service::InstallLocal(const ArchiveInput& archive, bool trusted) {
  if (!trusted) return Error("local plugin trust acknowledgement required");
  return Install(archive, kSourceLocal, nullptr, InstallKind::kLocal);
}

// Runs the cheap refusals (gate, host, size, entry count) before anything is written, then
// extracts into a private directory and leaves the decision about existing records to
// InstallExtracted.
Result<Installation> Service::Install(const ArchiveInput& archive, std::string_view source,
                                      const CatalogEntry* entry, InstallKind kind) {
  // The plug-in's id is unknown until its manifest is read, so this gate gets an empty id;
  // InstallExtracted gates again with the real one.
  PLUVO_TRY(GateWrite(""));
  if (!Activation()) return ErrHostNotReady();
  if (static_cast<int64_t>(archive.size()) > kMaxPackageBytes) {
    return Error("plugin package exceeds limits");
  }
  Result<size_t> entries = CountArchiveEntries(archive);
  if (!entries.ok() || *entries > kMaxPackageEntries) return Error("invalid plugin ZIP");

  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  // No plug-in lock is held yet, so the random suffix is what keeps concurrent extractions apart.
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string extraction_name = ".install-" + suffix;
  PLUVO_TRY(root.Mkdir(extraction_name, 0700));
  // Whatever is left at the extraction path goes; a published package is no longer there.
  OnExit cleanup([&] { root.RemoveAll(extraction_name).Ignore(); });
  const std::string extraction_dir = filepath::Join(root_, extraction_name);
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot package, root.OpenRoot(extraction_name));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> files, ExtractArchive(archive, package));
  // Digest of the archive's own bytes, not of the extracted files: zipping the same files again
  // can give another value, which then no longer counts as the same package.
  PLUVO_ASSIGN_OR_RETURN(std::string sha256, ArchiveSha256Hex(archive));
  return InstallExtracted(extraction_dir, package, std::move(files), sha256, source, entry, kind);
}

// Wraps the manifest in a one-file package so that it passes through the same checks as an
// archive. With kNew, a record that is not uninstalled is refused and an uninstalled one is
// reinstalled.
Result<Installation> Service::InstallEmbedded(
    const generationengine::pluginrpc::Manifest& manifest) {
  PLUVO_TRY(GateWrite(manifest.id));
  if (!Activation()) return ErrHostNotReady();
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(manifest));
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string extraction_name = ".install-" + suffix;
  PLUVO_TRY(root.Mkdir(extraction_name, 0700));
  // Runs after InstallExtracted has returned. root and extraction_name are declared earlier, hence
  // destroyed later, so the captured references are still valid.
  OnExit cleanup([&] { root.RemoveAll(extraction_name).Ignore(); });
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot package, root.OpenRoot(extraction_name));
  {
    // The scope ends before InstallExtracted reads the file back, and the explicit Close lets a
    // late write error be reported.
    PLUVO_ASSIGN_OR_RETURN(UniqueFd fd,
                           package.OpenFile("manifest.json", O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (int code = WriteAll(fd.get(), text)) return SysError("write", "manifest.json", code);
    if (fd.Close() != 0) return SysError("close", "manifest.json", errno);
  }
  // The package is its manifest alone; its digest stands where an archive's would.
  return InstallExtracted(filepath::Join(root_, extraction_name), package, {"manifest.json"},
                          crypto::Sha256Hex(text), kSourceOfficial, nullptr, InstallKind::kNew);
}

// Shared second half of both install paths. The manifest is read and checked without a lock, since
// the lock is keyed by the id found in it; then the existing record and kind decide between
// returning that record, queueing an update, and publishing.
Result<Installation> Service::InstallExtracted(const std::string& extraction_dir,
                                               const ConfinedRoot& package,
                                               std::vector<std::string> files,
                                               const std::string& sha256, std::string_view source,
                                               const CatalogEntry* entry, InstallKind kind) {
  Result<std::string> manifest_text = package.ReadFile("manifest.json", kMaxManifestBytes);
  if (!manifest_text.ok()) return Error("plugin manifest missing or too large");
  Result<rpc::Manifest> parsed = rpc::ParseManifest(*manifest_text);
  if (!parsed.ok()) return Error("invalid plugin manifest");
  rpc::Manifest manifest = std::move(parsed).value();
  PLUVO_TRY(GateWrite(manifest.id));

  const bool official = source == kSourceOfficial;
  if (Error err = ValidateManifest(official, manifest)) {
    // Returned without the verification prefix, so its message stays that of the unsupported host;
    // other causes are wrapped and still match with Is.
    if (Is(err, rpc::ErrUnsupportedHost())) return err;
    return Errorf("%w: %w", ErrVerificationFailed(), err);
  }
  if (manifest.ui && manifest.ui->management_page) {
    for (const std::string& asset : manifest.ui->management_page->files) {
      if (!ContainsFolded(files, asset)) return Errorf("plugin page asset missing: %s", asset);
    }
  }
  if (!HostPlatformMatches(manifest.platform, manifest.arch)) {
    return Error("plugin platform is incompatible");
  }
  // The fields are compared as exact strings: a manifest for "any" does not match an entry for
  // "linux", though HostPlatformMatches accepts both here. Local and embedded installs have no
  // entry.
  if (entry != nullptr && (manifest.id != entry->id || manifest.version != entry->version ||
                           manifest.platform != entry->platform || manifest.arch != entry->arch)) {
    return Error("downloaded package identity mismatch");
  }

  // Held until return, activation included. The lookup comes after it so that the decisions below
  // rest on a record read under the lock.
  Release unlock = LockPlugin(manifest.id);
  OnExit unlock_on_exit(unlock);
  std::optional<Installation> existing = Lookup(manifest.id);

  bool update = kind == InstallKind::kUpdate;
  // An unsupported record can be replaced through kCurrent alone; this comes first, so its mode
  // does not matter for the other kinds.
  if (existing && existing->state == kStateUnsupported && kind != InstallKind::kCurrent) {
    return rpc::ErrUnsupportedHost();
  }
  if (kind == InstallKind::kCurrent) {
    if (!existing || existing->source != kSourceOfficial || existing->state != kStateUnsupported ||
        !official || entry == nullptr ||
        (existing->mode != kModeEnabled && existing->mode != kModeDisabled &&
         existing->mode != kModeUninstalled)) {
      return ErrLifecycleChanged();
    }
    if (!CompatibleOfficialUpdate(*existing, manifest)) return ErrUpdateIncompatible();
    // The new package takes the plug-in's data from the old one's directory.
    if (existing->files.empty()) return ErrBackupUnavailable();
    // The old package is validated here because an uninstalled plug-in has just its retained
    // package to take data from.
    if (existing->mode == kModeUninstalled) PLUVO_TRY(ValidateRetainedPackage(*existing));
  }
  // A local archive over a record that is not uninstalled. An uninstalled one skips this block and
  // is handled as a reinstallation below.
  if (kind == InstallKind::kLocal && existing && existing->mode != kModeUninstalled) {
    if (existing->source != kSourceLocal) return ErrUpdateIncompatible();
    if (existing->mode == kModeUpdating) {
      PLUVO_ASSIGN_OR_RETURN(Installation pending, PendingUpdate(*existing));
      // Retrying needs a failed update and the identical package. While the update is still in
      // progress, even the same archive gets ErrUpdateIncompatible.
      if (existing->update_failed && sha256 == pending.sha256 &&
          ManifestsEqual(manifest, pending.manifest)) {
        // The same archive again retries the failed update, which waits for its drain anew.
        existing->update_failed = false;
        PLUVO_TRY(Save(*existing));
        return *existing;
      }
      return ErrUpdateIncompatible();
    }
    if (existing->mode != kModeEnabled && existing->mode != kModeDisabled) {
      return ErrLifecycleChanged();
    }
    if (sha256 == existing->sha256 && ManifestsEqual(manifest, existing->manifest)) {
      return *existing;  // the same package is already installed
    }
    if (!CompatibleLocalUpdate(*existing, manifest)) return ErrUpdateIncompatible();
    // From here a changed local archive follows the update path; its compatibility is already
    // checked, so the block below repeats that check for kUpdate alone.
    update = true;
  }
  if (update) {
    if (!existing || (existing->mode != kModeEnabled && existing->mode != kModeDisabled)) {
      return ErrLifecycleChanged();
    }
    if (kind == InstallKind::kUpdate &&
        (!official || !CompatibleOfficialUpdate(*existing, manifest))) {
      return ErrUpdateIncompatible();
    }
  } else if (existing && kind != InstallKind::kCurrent) {
    // Reached by kNew and by kLocal over an uninstalled record. The digest is not compared, so a
    // re-zipped archive with an equal manifest and the same source may reinstall.
    if (existing->mode != kModeUninstalled) return ErrLifecycleChanged();
    if (existing->manifest.id != manifest.id || existing->source != source ||
        !ManifestsEqual(existing->manifest, manifest)) {
      return Error("reinstallation requires the original package identity and contract");
    }
    if (Error err = RestoreRetainedFiles(extraction_dir, RestoreForm::kReinstall, *existing)) {
      return Errorf("%w: %w", ErrRetainedDataConflict(), err);
    }
  }

  // Comes after the restore, so the modes are set on the final files, and before the manifest is
  // moved into the record.
  PLUVO_TRY(PrepareExecutables(package, manifest));
  Installation record;
  record.manifest = std::move(manifest);
  record.source = std::string(source);
  record.installed_at = Time::Now();
  record.sha256 = sha256;
  // Publish writes this state into installation.json; the later change to ready or failed goes
  // through SetState.
  record.state = std::string(kStatePending);
  record.mode = std::string(kModeEnabled);
  record.files = std::move(files);
  if (update || kind == InstallKind::kCurrent) {
    return QueueUpdate(*existing, extraction_dir, kind == InstallKind::kCurrent, std::move(record));
  }
  return PublishAndActivate(extraction_dir, std::move(record));
}

// Moves a finished package into place. The record is written and synced inside the extraction
// directory first, so "<root>/<id>" appears by one rename with its installation.json complete. If
// Save then fails, the rename is undone and the caller's cleanup finds the package at its old
// path.
Error Service::Publish(const std::string& extraction_dir, Installation* record) {
  const std::string id = record->manifest.id;
  // The id becomes a directory name under root_, so it is checked before any path is built from
  // it.
  if (!IsPluginID(id)) return Error("invalid plugin installation record");
  // Encoded before directory is filled in, so the file does not carry the live path set below.
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, EncodeInstallation(*record));
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot package, ConfinedRoot::Open(extraction_dir));
  {
    PLUVO_ASSIGN_OR_RETURN(
        UniqueFd fd, package.OpenFile("installation.json", O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (int code = WriteAll(fd.get(), bytes)) return SysError("write", "installation.json", code);
    if (::fsync(fd.get()) != 0) return SysError("sync", "installation.json", errno);
    if (fd.Close() != 0) return SysError("close", "installation.json", errno);
  }
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  const std::string live = filepath::Join(root_, id);
  record->directory = live;
  PLUVO_TRY(RenamePath(extraction_dir, live));
  PLUVO_TRY(SyncDirectory(root, "."));
  Error saved = Save(*record);
  // An Error converts to true when it holds a failure, so this is the success exit.
  if (!saved) return Error();
  // If moving back fails too, the package stays at its live path and the message says that it
  // needs recovery.
  if (RenamePath(live, extraction_dir)) {
    return Errorf("installation record failed; retained package requires recovery: %w", saved);
  }
  SyncDirectory(root, ".").Ignore();
  return saved;
}

// An activation failure does not undo the publication: the package and record stay, marked failed,
// so that Activate can try again later.
Result<Installation> Service::PublishAndActivate(const std::string& extraction_dir,
                                                 Installation record) {
  PLUVO_TRY(Publish(extraction_dir, &record));
  const std::string id = record.manifest.id;
  Installation stored = Lookup(id).value_or(record);
  // PluginCall also turns an exception thrown by the callback into an error, so it takes the same
  // failure path.
  Error err = PluginCall(id, "activation", [&] { return ActivatePackageChecked(stored); });
  if (err) {
    SetState(id, kStateFailed);
    // The saved record travels with the error (As<Installation>), as the package stays.
    stored.state = std::string(kStateFailed);
    Error failed = Errorf("%w: %w", ErrActivationFailed(), err);
    return WithPayload(failed.Message(), std::move(stored), {ErrActivationFailed(), err});
  }
  SetState(id, kStateReady);
  // stored is a copy, which SetState does not touch, so the returned record is updated by hand.
  stored.state = std::string(kStateReady);
  return stored;
}

}  // namespace pluvo::service::pluginstore
