// The domain layer's sentinel errors. Callers compare by identity after unwrapping and
// wrap them with context; the HTTP layer maps them to statuses and reasons.
//
//   return Errorf("%w: scope", domain::ErrInvalidCatalogData);
//   if (Is(err, domain::ErrCatalogConflict)) { ... }   // also true for ErrCatalogMetadataBusy
#pragma once

#include "packages/base/error.h"
#include "packages/base/format.h"

namespace pluvo::domain {

// An asset still used by a document or a generation task cannot be deleted or unlinked.
inline const Error ErrAssetInUse =
    Sentinel("素材仍被文档或生成任务使用，不能删除或移除关联", ErrorKind::kConflict);
// Every mutation of the older per-project file catalog.
inline const Error ErrAssetLibraryReadOnly = Sentinel("素材库当前为只读", ErrorKind::kDenied);
// Catalog records, operations and library layouts of a newer schema version.
inline const Error ErrUnsupportedCatalogVersion =
    Sentinel("unsupported catalog version", ErrorKind::kInvalidInput);
// Every catalog validation rule.
inline const Error ErrInvalidCatalogData =
    Sentinel("invalid catalog data", ErrorKind::kInvalidInput);
// Revision conflicts of catalog writes.
inline const Error ErrCatalogConflict = Sentinel("catalog conflict", ErrorKind::kConflict);
inline const Error ErrCatalogRecordNotFound =
    Sentinel("catalog record not found", ErrorKind::kNotFound);
// The project a library request names is not there (never was, went away, or is another
// account's): answered as a project that does not exist.
inline const Error ErrCatalogProjectNotFound = Sentinel("项目不存在", ErrorKind::kNotFound);
// A scope's catalog metadata is busy with another operation; also a catalog conflict.
inline const Error ErrCatalogMetadataBusy = Errorf("%w: metadata is busy", ErrCatalogConflict);
// The document store refuses a change that the document's associations forbid.
inline const Error ErrDocumentAssociationPreventsChange =
    Sentinel("document association prevents change", ErrorKind::kConflict);

// The database cannot be reached, as during an outage of a hosted deployment's
// PostgreSQL (HTTP 503 with this text).
inline const Error ErrDatabaseUnavailable =
    Sentinel("database unavailable", ErrorKind::kUnavailable);

// Project directory operations.
inline const Error ErrProjectDirectoryInUse =
    Sentinel("project directory is in use", ErrorKind::kConflict);
inline const Error ErrProjectDirectoryMoveDenied =
    Sentinel("project directory move was denied", ErrorKind::kDenied);

// Writes to a read-only project (HTTP 403, reason "workspace.project_read_only").
inline const Error ErrLegacyProjectReadOnly =
    Sentinel("旧项目为只读，仅支持查看、预览和导出", ErrorKind::kDenied);
// Authoring a new database-backed project does not offer yet (HTTP 409, reason
// "workspace.project_authoring_unavailable").
inline const Error ErrProjectWritesPending =
    Sentinel("新项目的文档、素材与生成写入功能将在后续步骤开放", ErrorKind::kConflict);

}  // namespace pluvo::domain
