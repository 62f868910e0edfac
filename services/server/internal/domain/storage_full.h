// Whether a failure is the server's storage being full, whichever layer met it: the file
// system (ENOSPC, EDQUOT), SQLite's "database or disk is full" or PostgreSQL's disk_full.
// Every layer answers such a failure the same way (HTTP 507).
//
//   if (domain::IsStorageFull(err)) return Answer507(req, w);
#pragma once

#include "packages/base/error.h"

namespace pluvo::domain {

[[nodiscard]] bool IsStorageFull(const Error& err);

}  // namespace pluvo::domain
