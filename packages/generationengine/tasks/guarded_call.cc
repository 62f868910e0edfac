/*
 * Turns a caught exception into an internal-kind error whose message carries the text ThrownText
 * reads from it.
 */
#include "packages/generationengine/tasks/guarded_call.h"

#include "packages/base/format.h"

namespace pluvo::generationengine::tasks::internal {

Error StepPanic(std::exception_ptr thrown) {
  return KindErrorf(ErrorKind::kInternal, "task step panic: %v",
                    ThrownText(thrown, kStepThrownText));
}

}  // namespace pluvo::generationengine::tasks::internal
