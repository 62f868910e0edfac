// The asynchronous surface of the registry: a Submission fixes a prepared request, its bound
// route and the TaskRef of the remote task; it submits with an early receipt that the caller
// persists before the provider returns, and saves itself as a PendingSubmission that is
// restored (and refused when the route changed) after a wait or a restart. Failures certain
// to have happened before anything reached the remote side carry ErrNotSubmitted.
//
//   PLUVO_ASSIGN_OR_RETURN(Submission submission, registry.PrepareAsync(ctx, request));
//   PLUVO_ASSIGN_OR_RETURN(TaskHandle handle,
//                          submission.SubmitWithReceipt(ctx, attempt_id, PersistHandle));
//   PLUVO_ASSIGN_OR_RETURN(TaskUpdate update, registry.PollTask(ctx, ref_with_handle));
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/records.h"

namespace pluvo::generationengine::runtime {

class Registry;

// "queued model changed; submit a new task with current parameters": a saved submission no
// longer matches the registry.
const Error& ErrQueuedModelChanged();

// The largest provider state a handle may carry.
inline constexpr size_t kMaxTaskStateBytes = 65536;

// The input a durable task keeps while it waits in its queue.
struct PendingSubmission {
  Request request;          // as the caller gave it, before preparation
  std::string fingerprint;  // of the route as bound

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("request", &PendingSubmission::request),
                      json::Field("fingerprint", &PendingSubmission::fingerprint));
};

// SHA-256 of the route's JSON with its presentation-only fields cleared.
std::string RouteFingerprint(const ModelRoute& route);

// A handle's ID must be non-blank and its State at most 64 KiB of JSON: "plugin returned
// invalid task handle".
Error CheckTaskHandle(const TaskHandle& handle);

// A prepared asynchronous submission; read-only once built.
class Submission {
 public:
  using Publish = std::function<Error(const TaskHandle&)>;

  const TaskRef& Ref() const { return ref_; }
  const ModelRoute& Route() const { return route_; }
  const Request& Prepared() const { return request_; }

  // Submits through a fresh provider; with publish and a receipt-capable provider, a receipt
  // published before the provider returns is the result whatever the provider answers.
  Result<TaskHandle> SubmitWithReceipt(const Context& ctx, const std::string& attempt_id,
                                       const Publish& publish) const;
  Result<TaskHandle> Submit(const Context& ctx, const std::string& attempt_id) const {
    return SubmitWithReceipt(ctx, attempt_id, nullptr);
  }
  PendingSubmission Pending() const;

 private:
  friend class Registry;
  Submission() = default;

  Registry* registry_ = nullptr;
  Request request_;
  Request original_;
  TaskRef ref_;
  ModelRoute route_;
};

}  // namespace pluvo::generationengine::runtime
