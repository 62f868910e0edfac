// The storage errors that callers above the repositories tell apart: a canvas, run or
// snapshot that does not exist, and a run another writer saved first.
//
//   if (Is(err, WorkflowRecordNotFound())) return NotFound(err);
#pragma once

#include "packages/base/error.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/workflow/repositories.h"

namespace pluvo::service::workflow {

inline const Error& WorkflowRecordNotFound() { return sqldb::ErrRecordNotFound(); }
inline const Error& FlowRunRevisionConflict() {
  return repository::workflow::ErrFlowRunRevisionConflict;
}

}  // namespace pluvo::service::workflow
