// A PostgreSQL write that lost a serialization race or a deadlock left nothing behind and may
// simply run again. RetryLostRaces runs it again a bounded number of times, each wait a
// random time in a window that doubles (2.5-5 ms first, at most 80-160 ms), so that writers
// that collided once do not collide again in step.
//
//   Error err = sqldb::RetryLostRaces(ctx, [&] { return db.Transaction(ctx, fn); });
#pragma once

#include <chrono>
#include <functional>

#include "packages/base/context.h"
#include "packages/base/error.h"

namespace pluvo::sqldb {

inline constexpr int kLostRaceAttempts = 10;

// A serialization failure (40001) or deadlock (40P01), judged by the first SQLSTATE in the
// chain.
[[nodiscard]] bool IsLostRace(const Error& err);

// The wait after the failed attempt numbered failed (from 1), drawn from its window.
[[nodiscard]] std::chrono::microseconds LostRaceWait(int failed);

// Runs attempt until it succeeds, fails with an error retryable does not accept, or has
// failed kLostRaceAttempts times (its last error is returned); ends with the context's error
// when the context ends first.
[[nodiscard]] Error RetryLostRaces(const Context& ctx, const std::function<Error()>& attempt,
                                   const std::function<bool(const Error&)>& retryable = IsLostRace);

}  // namespace pluvo::sqldb
