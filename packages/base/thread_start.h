// StartThread: a thread started without the exception std::thread throws when the system
// has no thread to give (a limit on the user's processes reached, no memory for a stack).
// The failure comes back as an Error of kind unavailable, for the caller to turn into what
// fits where the thread was wanted: a refused request, a logged error, or the work done on
// the calling thread. Nothing of the server lets that exception escape and end the process.
//
//   Result<std::jthread> started = StartThread([this](std::stop_token stop) { Loop(stop); });
//   if (!started.ok()) return started.error();
//   loop_ = std::move(*started);
//
//   std::jthread side = StartThreadOrRun([&] { Warm(); });   // run here when no thread
//   std::future<T> f = StartAsync([] { return Load(); });   // deferred when no thread
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo {
namespace internal {
Error ThreadStartError(const std::exception& e);
}  // namespace internal

// A std::jthread (or, as StartThread<std::thread>, a std::thread) running f(args...).
template <typename Thread = std::jthread, typename F, typename... Args>
[[nodiscard]] Result<Thread> StartThread(F&& f, Args&&... args) {
  try {
    return Thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    // std::system_error for the thread itself; copying the callable may throw bad_alloc.
    return internal::ThreadStartError(e);
  }
}

// f() on a thread of its own, or, when none can be started, on the calling thread before
// this returns (the thread given back is then empty): for work that goes beside the caller
// only to save time.
template <typename Thread = std::jthread, typename F>
[[nodiscard]] Thread StartThreadOrRun(F&& f) {
  auto work = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
  Result<Thread> started = StartThread<Thread>([work] { (*work)(); });
  if (started.ok()) return std::move(*started);
  (*work)();
  return Thread();
}

// std::async on a thread of its own, or, when none can be started, deferred: the work then
// runs on the thread that first waits for its result.
template <typename F>
[[nodiscard]] std::future<std::invoke_result_t<std::decay_t<F>>> StartAsync(F&& f) {
  try {
    return std::async(std::launch::async, f);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::forward<F>(f));
  }
}

}  // namespace pluvo
