// The answers of the project endpoints for failures with a known meaning, and the two
// rules that pick them: the mutation rule (rename) and the lifecycle rule (trash, archive,
// restore, delete for good). Anything the rules do not know goes to response::Fail, which
// answers 500 "internal error" (or the shared project-state answers).
//
//   if (!change.ok()) return WriteProjectLifecycleError(req, w, change.error());
//   if (!change->changed) return response::Error(req, w, 404, kProjectNotFoundMessage);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/projects/stores.h"

namespace pluvo::http::projects {

inline constexpr std::string_view kProjectNotFoundMessage = "项目不存在";
// The metadata card keeps the registry's technical text.
inline constexpr std::string_view kProjectMetadataNotFoundMessage = "project not found";
inline constexpr std::string_view kProjectNameRequiredMessage = "项目名称不能为空";
inline constexpr std::string_view kProjectInTrashMessage = "项目已在垃圾箱中";
inline constexpr std::string_view kProjectNotInTrashMessage = "项目未在垃圾箱中";
inline constexpr std::string_view kProjectWorkRunningMessage =
    "项目仍有运行中的任务或 Agent 对话，请等待结束或停止后再永久删除 / The project still has "
    "work running (a task or an agent turn); let it end or stop it, then delete it for good";
inline constexpr std::string_view kProjectTooLargeMessage =
    "项目名称、简介或配置过长，无法保存，请缩短后重试";

inline constexpr std::string_view kProjectDirectoryBusyReason = "workspace.project_directory_busy";
inline constexpr std::string_view kProjectDirectoryBusyMessage =
    "项目目录正在使用中，请关闭使用该目录的程序后重试。";
inline constexpr std::string_view kProjectDirectoryAccessDeniedReason =
    "workspace.project_directory_access_denied";
inline constexpr std::string_view kProjectDirectoryAccessDeniedMessage =
    "系统拒绝移动项目目录，请关闭占用该目录的程序，并检查项目及回收站目录的权限后重试。";

// The warning logged before a directory answer.
inline constexpr std::string_view kProjectDirectoryMoveFailedLog = "project directory move failed";

// Whether an answer may name a directory of the server: the desktop target's answers go to
// the local user and may; the web target's go to browsers and leave them out.
enum class ServerPaths { kShown, kLeftOut };

// The 409 of a project of another workspace on the same database, when directories are
// left out (the store's own text names that workspace's directory).
[[nodiscard]] std::string ProjectInOtherWorkspaceMessage(std::string_view project_id);

// Name required 400, too large to store 400, in trash 409, another workspace's project 409,
// project gone meanwhile 404 (for a request without an account; account-bound ones keep
// the opaque 500), else Fail.
void WriteProjectMutationError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const Error& err, ServerPaths paths = ServerPaths::kShown);

// Directory busy 409 and refused 403 (each after the warning), in trash 409, not in trash
// 409, another workspace's project 409, project gone meanwhile 404, else Fail.
void WriteProjectLifecycleError(httpserver::Request& req, httpserver::ResponseWriter& w,
                                const Error& err, ServerPaths paths = ServerPaths::kShown);

// The configuration and brief routes: project not registered 404, too large to store 400,
// else Fail.
void WriteProjectRecordError(httpserver::Request& req, httpserver::ResponseWriter& w,
                             const Error& err);

// Answers 400 for a project that would be too large to store; false for any other error.
[[nodiscard]] bool WriteProjectTooLarge(httpserver::Request& req, httpserver::ResponseWriter& w,
                                        const Error& err);

// Logs kProjectDirectoryMoveFailedLog with method, route pattern, status, request id,
// reason and error, then answers status with reason and message.
void WriteProjectDirectoryError(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                                std::string_view reason, std::string_view message,
                                const Error& err);

// Fail with 500 "internal error" and err.
void WriteProjectInternalError(httpserver::Request& req, httpserver::ResponseWriter& w,
                               const Error& err);

// The store the request works on (AccountStore), or null after answering 500 with
// ErrProjectStoreUnavailable when the handler group was built without one.
template <typename Store>
[[nodiscard]] std::shared_ptr<Store> RequestStore(httpserver::Request& req,
                                                  httpserver::ResponseWriter& w,
                                                  const std::shared_ptr<Store>& store) {
  std::shared_ptr<Store> bound = AccountStore(req, store);
  if (!bound) WriteProjectInternalError(req, w, ErrProjectStoreUnavailable);
  return bound;
}

}  // namespace pluvo::http::projects
