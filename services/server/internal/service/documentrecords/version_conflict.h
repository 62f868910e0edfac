// The failed expected-version check of a document write: another writer changed the
// document since the caller read it.
//
//   if (current != expected) return documentrecords::NewWorkspaceVersionConflictError(id, expected,
//   current); if (documentrecords::IsWorkspaceVersionConflict(err)) { /* re-read, then retry */ }
#pragma once

#include <cstdint>
#include <string>

#include "packages/base/error.h"

namespace pluvo::service::documentrecords {

struct WorkspaceVersionConflictError {
  std::string document_id;
  int64_t expected = 0;
  int64_t current = 0;
};

// "document <id> was modified by another agent (expected version <n>, current <m>);
// re-read before retrying", a conflict carrying the three values (As<...> finds them).
[[nodiscard]] Error NewWorkspaceVersionConflictError(std::string document_id, int64_t expected,
                                                     int64_t current);

// True when err or anything it wraps is such a conflict.
[[nodiscard]] bool IsWorkspaceVersionConflict(const Error& err);

}  // namespace pluvo::service::documentrecords
