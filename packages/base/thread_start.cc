/*
 * Turns the exception of a failed thread start into an unavailable Error.
 */
#include "packages/base/thread_start.h"

#include <string>

namespace pluvo::internal {

Error ThreadStartError(const std::exception& e) {
  return Error("starting a thread: " + std::string(e.what()), ErrorKind::kUnavailable);
}

}  // namespace pluvo::internal
