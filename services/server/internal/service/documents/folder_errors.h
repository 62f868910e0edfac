// The refusal a folder deletion meets when one of the folder's documents changed between
// its read and the transaction; callers answer it as a refusal, not as a store failure.
#pragma once

#include "packages/base/error.h"
#include "services/server/internal/repository/documents/content_repository.h"

namespace pluvo::service::documents {

inline const Error& ErrFolderDocumentChanged = repository::documents::ErrInvalidTransaction;

}  // namespace pluvo::service::documents
