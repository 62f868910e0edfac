#include "packages/generation/tasks/guarded_call.h"

#include "packages/base/format.h"

namespace pluvo::generation::tasks::internal {

std::string ThrownText(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Message();
  } catch (...) {
    return "unknown exception";
  }
}

Error StepPanic(std::exception_ptr thrown) {
  return KindErrorf(ErrorKind::kInternal, "task step panic: %v", ThrownText(thrown));
}

}  // namespace pluvo::generation::tasks::internal
