// What the object store tests share: a stream read to its end, and the callers whose
// presigned addresses must come back with or without "private, no-store".
//
//   EXPECT_THAT(testing::ReadAll(**in), testsupport::IsOkAndHolds(data));
//   for (const testing::CachingCase& c : testing::CachingCases()) { ... }
#pragma once

#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::assetstorage::testing {

// Reads in pieces of an odd size, so that reads end inside the transfer's chunks, and
// closes the stream at its end.
inline Result<std::string> ReadAll(ReadCloser& in) {
  std::string out;
  char buffer[7000];
  for (;;) {
    PLUVO_ASSIGN_OR_RETURN(size_t n, in.Read(buffer, sizeof buffer));
    if (n == 0) break;
    out.append(buffer, n);
  }
  PLUVO_TRY(in.Close());
  return out;
}

struct CachingCase {
  const char* name;
  Context ctx;
  std::string cache_control;  // that the answer must carry; empty: not "private, no-store"
};

// An anonymous caller, and a signed-in account whose answers no cache may keep.
inline std::vector<CachingCase> CachingCases() {
  return {
      {"anonymous", Context::Background(), ""},
      {"signed-in account", domain::WithAccount(Context::Background(), "acct-1"),
       "private, no-store"},
  };
}

}  // namespace pluvo::service::assetstorage::testing
