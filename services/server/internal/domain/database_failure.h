// How every layer judges the database failures that are not a request's own doing: the
// database out of reach, and a write that lost a race with other writers (a PostgreSQL
// serialization failure or deadlock, a busy SQLite file). The data layer runs a lost write
// again; one that lost every time is for its client to try again.
//
//   if (domain::IsDatabaseUnavailable(err)) return Answer503(req, w);
#pragma once

#include "packages/base/error.h"

namespace pluvo::domain {

// Marked with ErrDatabaseUnavailable, or a connection failure of the data layer anywhere in
// its chain.
[[nodiscard]] bool IsDatabaseUnavailable(const Error& err);
// A serialization failure (40001) or deadlock (40P01), judged by the first SQLSTATE in the
// chain; failing that, a SQLite busy or locked error.
[[nodiscard]] bool IsLostWriteRace(const Error& err);
// The data layer's lookup that found no row, anywhere in the chain: what was asked for is not
// there (it never was, or another write removed it).
[[nodiscard]] bool IsRecordNotFound(const Error& err);
// A SQLite busy or locked error, recognised by its text (any letter case).
[[nodiscard]] bool IsSQLiteBusy(const Error& err);

}  // namespace pluvo::domain
