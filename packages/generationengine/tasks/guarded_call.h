// GuardedCall: runs one step of the task manager that calls into the store, the registry or a
// hook and turns a throw into the step's error, so that nothing thrown unwinds through a task
// thread (which would end the process) or past a count that Close waits for. Internal to the
// task manager.
//
//   Result<Task> task = internal::GuardedCall([&] { return store_->Get(ctx, id); });
#pragma once

#include <exception>

#include "packages/base/error.h"
#include "packages/base/thrown_text.h"

namespace pluvo::generationengine::tasks::internal {

// How a task step reads what was thrown: an exception's what(), an Error's message.
inline constexpr ThrownTextRules kStepThrownText{.texts = false, .nil = ""};

// "task step panic: %v" with what was thrown.
Error StepPanic(std::exception_ptr thrown);

// step returns an Error or a Result.
template <typename F>
auto GuardedCall(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    return StepPanic(std::current_exception());
  }
}

}  // namespace pluvo::generationengine::tasks::internal
