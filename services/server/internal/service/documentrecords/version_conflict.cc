/*
 * Pairs a readable message with a typed payload, and later recognises the conflict by that
 * payload's type, never by its wording.
 */
#include "services/server/internal/service/documentrecords/version_conflict.h"

#include <utility>

#include "packages/base/format.h"

namespace pluvo::service::documentrecords {

Error NewWorkspaceVersionConflictError(std::string document_id, int64_t expected, int64_t current) {
  // Must be formatted before the payload below moves document_id away.
  std::string message = Sprintf(
      "document %s was modified by another agent (expected version %d, current %d); re-read "
      "before retrying",
      document_id, expected, current);
  return WithPayload(std::move(message),
                     WorkspaceVersionConflictError{std::move(document_id), expected, current}, {},
                     ErrorKind::kConflict);
}

bool IsWorkspaceVersionConflict(const Error& err) {
  // Another kConflict error without this payload gives false.
  return As<WorkspaceVersionConflictError>(err) != nullptr;
}

}  // namespace pluvo::service::documentrecords
