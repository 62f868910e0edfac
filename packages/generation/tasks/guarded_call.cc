/*
 * Turns an exception thrown by a task step into an internal-kind error that carries its text.
 */
#include "packages/generation/tasks/guarded_call.h"

#include "packages/base/format.h"

namespace pluvo::generation::tasks::internal {

Error StepPanic(std::exception_ptr thrown) {
  return KindErrorf(ErrorKind::kInternal, "task step panic: %v",
                    ThrownText(thrown, kStepThrownText));
}

}  // namespace pluvo::generation::tasks::internal
