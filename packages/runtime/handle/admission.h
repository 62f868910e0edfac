// Admission: the runtime handle's gate for foreground work. Each admitted item gets a
// context that ends with its caller's context or when the handle closes; Close refuses
// new items, cancels the admitted ones and waits until every one has called its done
// function.
//
//   PLUVO_ASSIGN_OR_RETURN(Admission::Work work, admission.Begin(ctx));
//   DoWork(work.ctx);
//   work.done();   // exactly once
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::runtime::handle {

class Admission {
 public:
  struct Work {
    Context ctx;
    std::function<void()> done;
  };

  Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // After Close has begun: ErrCanceled ("context canceled"), and no done function.
  Result<Work> Begin(const Context& ctx);
  // Stops admission, cancels admitted work and waits for all of it; later calls return at
  // once.
  void Close();
  // The two halves of Close, so that several gates can all be cancelled before any waits.
  void Cancel();
  void Wait();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;
  Context work_ctx_;
  CancelFunc work_cancel_;
};

}  // namespace pluvo::runtime::handle
