/*
 * Chooses the Runtime directory of a workspace and opens it only if that workspace may own it.
 * ResolveRuntimeWorkspaceDir picks the path, a saved setting before the default. OpenOwnedRuntime
 * then checks the directory, opens the runtime and leaves a JSON owner record in it, which later
 * opens compare with their own workspace. The check runs twice, first before anything is written
 * and again under a lock file. The record is written last, after the runtime has opened.
 */
#include "services/server/internal/service/runtimemanager/runtime_workspace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/json.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/platform/filelock/filelock.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/platform/fsutil/canonical_path.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::runtimemanager {
namespace {

// What the owner record file holds. The version defaults to 0, which AcceptableOwner refuses, so a
// record without one is not taken for a current record.
struct OwnerRecord {
  int64_t version = 0;
  std::string scope;
  std::string workspace_root;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &OwnerRecord::version), json::Field("scope", &OwnerRecord::scope),
      json::Field("workspaceRoot", &OwnerRecord::workspace_root));
};

// Gives a refusal its own kind, so that callers can tell a directory that may not be used from a
// system failure.
Error Refused(std::string message) {
  return WrapWithMessage(std::move(message), {kErrRuntimeDirRefused});
}

// Whether dir holds no entry but the claim's own lock file (left by an earlier claim that
// did not finish); a missing directory counts as empty.
Result<bool> DirectoryEmpty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return true;
    return SysError("open", dir, errno);
  }
  bool empty = true;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    // A claim a kill cut short leaves the lock and the owner record's temporary file.
    if (name != "." && name != ".." && name != kRuntimeOwnerLockName &&
        !IsAtomicWriteTempName(name)) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Not every runtime has to be closable, hence the cast, which also yields null for a null pointer.
// The result of the close is dropped because the caller is already returning the error that led
// here.
void CloseRuntime(const std::shared_ptr<access::ManagedRuntime>& rt) {
  if (auto* closer = dynamic_cast<access::Closer*>(rt.get())) closer->Close().Ignore();
}

Result<std::shared_ptr<access::ManagedRuntime>> OpenWith(const RuntimeDirectoryOpener& opener,
                                                         const std::string& dir) {
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, opener(dir));
  // Turns a null runtime into an error, so that callers get a usable instance whenever the result
  // is ok.
  if (!rt) return Error("Runtime opener returned no instance");
  return rt;
}

// The record's bytes when one is there (nullopt when absent); refused when it is not a
// regular file of at most 4096 bytes. Links are never followed.
Result<std::optional<std::string>> ReadOwnerRecord(const std::string& path) {
  const Error invalid = Refused("invalid Runtime ownership record; original data was preserved");
  struct stat st {};
  // lstat looks at the entry itself, so a link is not a regular file here and is refused, even
  // when it points to a valid record.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxRuntimeOwnerRecord)) {
    return invalid;
  }
  // The entry may change after the lstat. With O_NOFOLLOW a link put there meanwhile fails with
  // ELOOP and gets the same refusal, and a file that has gone counts as absent.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return invalid;
    return SysError("open", path, errno);
  }
  // One byte more than allowed: a file that grew after the size check fills 4097 bytes and is
  // refused, instead of being cut to 4096 and parsed.
  std::string data(kMaxRuntimeOwnerRecord + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxRuntimeOwnerRecord) return invalid;
  data.resize(got);
  return std::optional<std::string>(std::move(data));
}

// Unmarshalling returns an error, so a true value means the record could not be read. Version,
// storage scope and workspace root must then all match; one difference makes the directory
// another's.
bool AcceptableOwner(std::string_view data, const workspacepaths::WorkspacePaths& paths) {
  OwnerRecord record;
  if (json::UnmarshalComplete(data, &record)) return false;
  return record.version == 1 && record.scope == paths.StorageScope() &&
         SameRuntimeWorkspacePath(record.workspace_root, paths.root);
}

}  // namespace

// Makes a typed path absolute and canonical. A path that does not exist yet is accepted, since the
// directory is created when it is opened; an existing one must be a folder. The messages are
// Chinese because they are about the user's choice of install location.
Result<std::string> NormalizeRuntimeWorkspacePath(std::string_view path) {
  const std::string trimmed = strings::TrimSpaceCopy(path);
  if (trimmed.empty()) return Error("安装位置不能为空");
  Result<std::string> absolute = filepath::Abs(trimmed);
  if (!absolute.ok()) return Errorf("解析安装位置: %w", absolute.error());
  PLUVO_ASSIGN_OR_RETURN(std::string canonical, platform::fsutil::CanonicalPath(*absolute));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    if (errno == ENOENT) return canonical;
    return Errorf("检查安装位置: %w", SysError("stat", canonical, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("安装位置不是文件夹: %s", canonical);
  return canonical;
}

// Ignores surrounding white space and differences that cleaning removes. Two blank paths are equal
// as well.
bool SameRuntimeWorkspacePath(std::string_view a, std::string_view b) {
  return filepath::Clean(strings::TrimSpace(a)) == filepath::Clean(strings::TrimSpace(b));
}

Result<std::string> ResolveRuntimeWorkspaceDir(access::AppSettingStore* settings,
                                               std::string_view default_dir) {
  std::string resolved_default;
  // The default is resolved even when a saved path will win, so a default that cannot be resolved
  // fails the call in either case.
  if (!strings::TrimSpace(default_dir).empty()) {
    Result<std::string> normalized = NormalizeRuntimeWorkspacePath(default_dir);
    if (!normalized.ok())
      return Errorf("resolve default Runtime workspace: %w", normalized.error());
    resolved_default = std::move(normalized).value();
  }
  if (settings != nullptr) {
    Result<std::pair<std::string, bool>> saved = settings->GetAppSetting(kRuntimeWorkspaceDirKey);
    if (!saved.ok()) return Errorf("load Runtime workspace setting: %w", saved.error());
    // A saved value of only white space counts as not set. Without a default either, the result is
    // an empty string and not an error.
    if (saved->second && !strings::TrimSpace(saved->first).empty()) {
      Result<std::string> normalized = NormalizeRuntimeWorkspacePath(saved->first);
      if (!normalized.ok())
        return Errorf("resolve saved Runtime workspace: %w", normalized.error());
      return normalized;
    }
  }
  return resolved_default;
}

Result<std::shared_ptr<access::ManagedRuntime>> OpenOwnedRuntime(
    std::string_view runtime_dir, std::string_view workspace_dir,
    const RuntimeDirectoryOpener& opener) {
  PLUVO_ASSIGN_OR_RETURN(workspacepaths::WorkspacePaths paths,
                         workspacepaths::ResolveWorkspacePaths(workspace_dir));
  PLUVO_ASSIGN_OR_RETURN(std::string absolute, filepath::Abs(strings::TrimSpace(runtime_dir)));
  const std::string cleaned = filepath::Clean(absolute);
  PLUVO_ASSIGN_OR_RETURN(std::string canonical, platform::fsutil::CanonicalPath(cleaned));
  const std::string default_dir = filepath::Join(paths.root, kDefaultRuntimeDirName);
  // The path asked for is the default one but leads elsewhere, as through a link. It is refused
  // because the default directory is treated more leniently below.
  if (cleaned == default_dir && canonical != default_dir) {
    return Refused("default Runtime directory must not resolve outside its workspace");
  }
  // Only the default directory may be claimed while it holds data without a record. Any other must
  // be empty or missing, so that a folder with unrelated files is not taken over.
  const bool is_default = canonical == default_dir;
  const std::string record_path = filepath::Join(canonical, kRuntimeOwnerRecordName);
  // Whether the directory may be taken, and whether it is still to be claimed (no record).
  auto decide = [&]() -> Result<bool> {
    // With a record the answer is false, already owned, or a refusal; without one it is true,
    // still to be claimed.
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> record, ReadOwnerRecord(record_path));
    if (record) {
      if (!AcceptableOwner(*record, paths)) {
        return Refused(
            "Runtime directory belongs to another or unsupported workspace; select a dedicated "
            "directory");
      }
      return false;
    }
    PLUVO_ASSIGN_OR_RETURN(bool empty, DirectoryEmpty(canonical));
    if (!empty && !is_default) {
      return Refused(
          "existing Runtime directory has no workspace ownership record; original data was "
          "preserved, select a new dedicated directory");
    }
    return true;
  };
  // Nothing is written before the directory is accepted, so a refused choice (even "/")
  // leaves no trace anywhere.
  PLUVO_TRY(decide().error());
  // The lock file lies inside the directory, so the directory has to exist before the lock can be
  // tried.
  PLUVO_TRY(MkdirAll(canonical, 0700));
  // Held until the claim is decided and the directory opened, on every way out.
  PLUVO_ASSIGN_OR_RETURN(platform::filelock::Lock lock,
                         platform::filelock::Try(filepath::Join(canonical, kRuntimeOwnerLockName)));
  // Again under the lock: another process may have claimed the directory meanwhile.
  // The owner record is written atomically; what a kill left of that goes first.
  (void)RemoveInterruptedWritesIn(canonical, ProcessStartTime(), &IsAtomicWriteTempName);
  PLUVO_ASSIGN_OR_RETURN(bool claim, decide());
  // Already owned by this workspace, so the record stays as it is.
  if (!claim) return OpenWith(opener, canonical);
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<access::ManagedRuntime> rt, OpenWith(opener, canonical));
  const OwnerRecord owner{
      .version = 1, .scope = paths.StorageScope(), .workspace_root = paths.root};
  // Without a record the directory would not be marked as owned, so the opened runtime is closed
  // again and the write error returned.
  if (Error err =
          platform::fsutil::WriteFileAtomic(record_path, json::Marshal(owner) + "\n", 0600)) {
    CloseRuntime(rt);
    return err;
  }
  return rt;
}

}  // namespace pluvo::service::runtimemanager
