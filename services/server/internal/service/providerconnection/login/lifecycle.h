// Lifecycle: the admission of one sign-in. Every step and every generation call enters it;
// Close refuses new entries, cancels the contexts of those inside and waits until they have
// left. LockGate takes the gate that CLI sign-ins of one plug-in host share for writing, by
// trying every 10 ms, so a waiting step gives up as soon as its context ends.
//
//   PLUVO_ASSIGN_OR_RETURN(Lifecycle::Entry entry, life.Enter(ctx));
//   PLUVO_ASSIGN_OR_RETURN(std::function<void()> unlock, LockGate(entry.ctx, *gate));
//   ...; unlock(); entry.release();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"

namespace pluvo::service::providerconnection::login {

// The readers-writer lock generation calls (readers) and sign-in steps (writers) share.
using Gate = std::shared_mutex;

// Runs its function at most once, from any thread.
class OnceRelease {
 public:
  OnceRelease() = default;
  explicit OnceRelease(std::function<void()> fn);
  void operator()() const;
  std::function<void()> AsFunction() const;

 private:
  struct State {
    std::mutex mu;
    std::function<void()> fn;
  };
  std::shared_ptr<State> state_;
};

class Lifecycle {
 public:
  struct Entry {
    Context ctx;  // ends with the caller's context or with Close
    OnceRelease release;
  };

  Lifecycle();
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // The caller's context error when it has ended; the closing error once Close has begun.
  Result<Entry> Enter(const Context& ctx);
  // True while an entry has not been released.
  bool Busy() const;
  // True once Close has begun.
  bool Closed() const;
  // Empty until Close, then the lifecycle context's error.
  Error Err() const;
  // Nothing once every entry has left; the context's error when it ends first (closing
  // goes on).
  Error Close(const Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A slot one holder takes at a time (a queue of capacity one); waiting ends with the
// context.
class Slot {
 public:
  // The context's error when it ends first, also when it had ended on entry.
  Error Take(const Context& ctx);
  void Give();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
};

// The unlock of the gate held for writing, or the context's error.
Result<std::function<void()>> LockGate(const Context& ctx, Gate& gate);
// The gate for reading, waiting while a writer holds it; the context's error when it ends
// first.
Result<std::function<void()>> LockGateShared(const Context& ctx, Gate& gate);

}  // namespace pluvo::service::providerconnection::login
