// RunLeases: which of several server instances sharing one state store runs a run. The
// instance that admits a run holds its lease while the run lives and keeps it fresh; when
// an instance dies its leases expire, and exactly one other instance may claim each run to
// recover it. With leases the coordinator also treats its stored sessions as shared: a
// session without a run of its own is read again from the store before it is used, so a
// turn another instance ran does not leave a stale revision behind.
#pragma once

#include <functional>

#include "packages/agent/run.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::agent {

class RunLeases {
 public:
  virtual ~RunLeases() = default;
  // Takes the lease of a run about to be admitted; an error refuses the admission.
  [[nodiscard]] virtual Error Acquire(const Context& ctx, const Run& run) = 0;
  // Gives the lease up once the run has ended (or its admission failed); best effort.
  virtual void Release(const Run& run) = 0;
  // Whether this instance may recover the stored running run: true for exactly one caller
  // once the run's lease has expired (or it has none), false while another holds it.
  [[nodiscard]] virtual Result<bool> ClaimForRecovery(const Context& ctx, const Run& run) = 0;
  // The coordinator's handler of a run whose lease this instance can no longer be sure of
  // holding (it could not renew it for most of its time to live, or another instance has
  // it): called on a thread of the leases before another instance may claim the run. Given
  // once by the coordinator as it is built, and null again as it goes; returns only when no
  // call of the previous handler is still running.
  virtual void OnLost(std::function<void(const RunID& run)> handler) { (void)handler; }
};

}  // namespace pluvo::agent
