// Ties a job's context to the coordinator's root context: ending the root cancels the job.
// Internal to the coordinator's sources.
#pragma once

#include "packages/base/context.h"

namespace pluvo::service::generation::execution::internal {

// Scoped: the tie is stopped when it goes.
class RootTie {
 public:
  RootTie(const Context& root, CancelFunc cancel)
      : registration_(root.AfterCancel([cancel] { cancel(); })) {}
  ~RootTie() { registration_.Stop(); }
  RootTie(const RootTie&) = delete;
  RootTie& operator=(const RootTie&) = delete;

 private:
  CancelRegistration registration_;
};

// A child of parent, cancelled with the root as well; the tie stops with the returned
// holder, which also cancels the child.
struct TiedContext {
  TiedContext(const Context& parent, const Context& root) {
    auto [child, cancel_child] = WithCancel(parent);
    ctx = child;
    cancel = cancel_child;
    tie = root.AfterCancel([cancel_child] { cancel_child(); });
  }
  ~TiedContext() {
    tie.Stop();
    cancel();
  }
  TiedContext(const TiedContext&) = delete;
  TiedContext& operator=(const TiedContext&) = delete;

  Context ctx;
  CancelFunc cancel;
  CancelRegistration tie;
};

}  // namespace pluvo::service::generation::execution::internal
