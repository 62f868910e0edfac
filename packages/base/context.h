// Context: the cancellation, deadline and value token handed down every blocking call.
// Cancelling a context cancels every context derived from it; Background() never ends.
//
//   auto [ctx, cancel] = pluvo::WithTimeout(parent, std::chrono::seconds(5));
//   if (ctx.WaitFor(std::chrono::milliseconds(100))) return ctx.Err();  // ended early
//   std::jthread worker([ctx] { while (!ctx.Done()) Step(); });  // or ctx.StopToken()
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "packages/base/error.h"

namespace pluvo {

// Errors a context ends with (tested with Is).
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// A typed key for context values; its address is its identity.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

// Unregisters a cancellation callback when called (returns true when it had not run).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  explicit CancelRegistration(std::function<bool()> stop) : stop_(std::move(stop)) {}
  bool Stop() {
    auto stop = std::move(stop_);
    stop_ = nullptr;
    return stop ? stop() : false;
  }

 private:
  std::function<bool()> stop_;
};

class Context {
 public:
  Context();  // the same as Background()
  static Context Background();

  bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends or the time passes; true when it ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // A stop token that is requested when the context ends (never, for Background).
  std::stop_token StopToken() const;

  // Runs fn once on the thread that ends the context (at once, on this thread, when it
  // has already ended); waiters may wake before it has run. The registration removes fn
  // when it has not run yet.
  CancelRegistration AfterCancel(std::function<void()> fn) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Internal plumbing used by the With* functions.
  Context(std::shared_ptr<const internal::ContextNode> node);  // NOLINT
  const std::shared_ptr<const internal::ContextNode>& node() const { return node_; }

 private:
  const void* FindValue(const void* key) const;
  std::shared_ptr<const internal::ContextNode> node_;
};

// Cancels its context (and everything derived from it). Safe to call many times and from
// any thread; copies share one context.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<internal::CancelState> state) : state_(std::move(state)) {}
  void operator()() const;
  void operator()(const Error& cause) const;  // cancel with a cause

 private:
  std::shared_ptr<internal::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A child that ends when parent ends or when token is stopped.
std::pair<Context, CancelFunc> WithStopToken(const Context& parent, std::stop_token token);
// Keeps parent's values but never ends, whatever happens to parent.
Context WithoutCancel(const Context& parent);

namespace internal {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
// Deadlines of live contexts that the timer still waits for.
size_t PendingDeadlinesForTesting();
}  // namespace internal

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return internal::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for d unless ctx ends first; gives ctx.Err() in that case.
Error SleepFor(const Context& ctx, Clock::duration d);

}  // namespace pluvo
