// The errors of the project lifecycle that callers compare by identity; the HTTP layer
// answers them with their own statuses and texts.
//
//   if (Is(err, projects::ErrProjectInTrash)) { /* 409 项目已在垃圾箱中 */ }
#pragma once

#include "packages/base/error.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/projects/workspace_repository.h"

namespace pluvo::service::projects {

// No project of that id (for an account-bound service: none of the account's). It is the
// storage layer's record-not-found itself, so one identity answers whichever layer tests it.
inline const Error& ErrProjectNotFound = sqldb::ErrRecordNotFound();
// Renaming or archiving a trashed project.
inline const Error ErrProjectInTrash = Sentinel("project is in trash", ErrorKind::kConflict);
// Deleting for good a project that is not in the trash.
inline const Error ErrProjectNotInTrash = Sentinel("project is not in trash", ErrorKind::kConflict);
// Deleting for good a project whose work (a generation task, an agent turn) still runs.
inline const Error& ErrProjectHasActiveExecutions =
    repository::projects::ErrProjectHasActiveExecutions;
// The registry refuses a blank name with the same error, so both layers answer alike.
inline const Error& ErrProjectNameRequired = repository::projects::ErrProjectNameRequired;
// An id that cleans to nothing.
inline const Error ErrProjectIDRequired =
    Sentinel("projectId is required", ErrorKind::kInvalidInput);
inline const Error ErrProjectAlreadyExists =
    Sentinel("project already exists", ErrorKind::kConflict);
// Text naming "projectDir", which the create endpoint answers with 400.
inline const Error ErrProjectDirNotAllowed =
    Sentinel("projectDir: 新项目使用应用管理的目录，已有目录请通过打开旧项目入口查看",
             ErrorKind::kInvalidInput);

}  // namespace pluvo::service::projects
