// Where the live runtime directory is and who owns it. The directory is the default one
// below the workspace (".quorvel-runtime") unless the user chose another, stored as the app
// setting "runtime.workspace-dir.v1". A directory is claimed for one workspace by an
// ownership record inside it; a claim holds an exclusive lock file inside the directory
// while it opens, and a directory that holds data of something else is never taken over.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string dir, ResolveRuntimeWorkspaceDir(settings, default_dir));
//   PLUVO_ASSIGN_OR_RETURN(auto rt, OpenOwnedRuntime(dir, workspace_dir, opener));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/service/runtimemanager/access/access.h"

namespace pluvo::service::runtimemanager {

inline constexpr std::string_view kRuntimeWorkspaceDirKey = "runtime.workspace-dir.v1";
inline constexpr std::string_view kDefaultRuntimeDirName = ".quorvel-runtime";
inline constexpr std::string_view kRuntimeOwnerRecordName = ".quorvel-workspace-owner.json";
inline constexpr std::string_view kRuntimeOwnerLockName = ".quorvel-owner.lock";
inline constexpr size_t kMaxRuntimeOwnerRecord = 4096;

// Wrapped by every refusal of a directory for what it holds (or where it leads), as
// opposed to failing to open it: the choice is at fault, and choosing again can succeed.
inline const Error kErrRuntimeDirRefused =
    Sentinel("Runtime directory refused", ErrorKind::kInvalidInput);

// The installation location as the settings pages show it. path is the directory the next
// start opens; blockReasonCode names why canChange is false when the reason is a known one.
struct RuntimeWorkspaceSettings {
  std::string path;
  std::string default_path;
  bool custom = false;
  bool can_change = false;
  std::string block_reason_code;
  std::string block_reason;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("path", &RuntimeWorkspaceSettings::path),
      json::Field("defaultPath", &RuntimeWorkspaceSettings::default_path),
      json::Field("custom", &RuntimeWorkspaceSettings::custom),
      json::Field("canChange", &RuntimeWorkspaceSettings::can_change),
      json::Field("blockReasonCode", &RuntimeWorkspaceSettings::block_reason_code,
                  json::kOmitEmpty),
      json::Field("blockReason", &RuntimeWorkspaceSettings::block_reason, json::kOmitEmpty));
};

struct RuntimeWorkspaceMutation {
  std::string path;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &RuntimeWorkspaceMutation::path));
};

// The code the settings pages match a block reason by; empty for any other text.
std::string_view RuntimeWorkspaceBlockCode(std::string_view reason);

using RuntimeDirectoryOpener =
    std::function<Result<std::shared_ptr<access::ManagedRuntime>>(const std::string& dir)>;

// The canonical absolute form of a chosen directory, which need not exist yet: "安装位置不能为空"
// for blank text, "安装位置不是文件夹: <path>" for something that is not a directory.
Result<std::string> NormalizeRuntimeWorkspacePath(std::string_view path);
// Lexically, without resolving links; letter case counts.
bool SameRuntimeWorkspacePath(std::string_view a, std::string_view b);

// The stored choice when there is one, else the normalised default (blank when blank).
Result<std::string> ResolveRuntimeWorkspaceDir(access::AppSettingStore* settings,
                                               std::string_view default_dir);

// Claims runtime_dir for the workspace and opens it with opener. An absent or empty
// directory, or the workspace's default one, is claimed by writing the ownership record
// after it opened; a record of another workspace, an unreadable record or a non-empty
// directory without one is refused (wrapping kErrRuntimeDirRefused) and nothing is written,
// in it or beside it. The lock is taken inside the directory once it is accepted.
Result<std::shared_ptr<access::ManagedRuntime>> OpenOwnedRuntime(
    std::string_view runtime_dir, std::string_view workspace_dir,
    const RuntimeDirectoryOpener& opener);

}  // namespace pluvo::service::runtimemanager
