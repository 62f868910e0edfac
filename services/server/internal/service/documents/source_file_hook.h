// A seam for tests of source hashing: the hook runs after every chunk of a source file is
// hashed, so a test can change the file at a known point instead of racing the reader.
#pragma once

#include <functional>

namespace pluvo::service::documents::internal {

// Not thread-safe; set it before the resolution starts and clear it after (nullptr).
void SetSourceReadHookForTesting(std::function<void()> hook);

}  // namespace pluvo::service::documents::internal
