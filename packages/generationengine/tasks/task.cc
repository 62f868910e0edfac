/*
 * Judges whether a stored task record is consistent and answers the yes-or-no questions asked
 * about one, reading nothing but the record's own fields. ValidateTask walks its rules in a fixed
 * order and hands a queued task's saved input to a stricter helper that recomputes the request
 * hash. The predicates neither change nor validate the task, so they give an answer even for a
 * record ValidateTask would refuse.
 */
#include "packages/generationengine/tasks/task.h"

#include <cmath>

#include "packages/base/crypto.h"
#include "packages/base/json.h"

namespace pluvo::generationengine::tasks {
namespace {

constexpr int kMaxQueueLimit = 128;

bool IsStatus(std::string_view status) {
  return status == kStatusQueued || status == kStatusSubmitting || status == kStatusRunning ||
         status == kStatusCompleted || status == kStatusFailed || status == kStatusCanceled ||
         status == kStatusUnknown;
}

// Nothing has been sent for a queued task, so a remote id or a held slot is refused along with a
// malformed input. These cheap checks come before the request is encoded and hashed.
Error CheckQueuedInput(const Task& task) {
  const runtime::PendingSubmission* pending = task.pending ? &*task.pending : nullptr;
  if (!pending || pending->fingerprint.size() != 64 ||
      pending->request.route_id != task.ref.route_id || pending->request.params_resolved ||
      !pending->request.options.empty() || !task.ref.provider_task_id.empty() || task.slot_held) {
    return Error("invalid queued input");
  }
  // Hashes a fresh encoding of the request, so a parameter edited after the hash was taken is
  // caught. It also means that changing how a request is encoded makes queued tasks already stored
  // fail here.
  Result<std::string> encoded = json::MarshalChecked(pending->request);
  if (!encoded.ok() || encoded->size() > kMaxSavedInputBytes ||
      RequestHash(*encoded) != task.request_hash) {
    return Error("queued input integrity mismatch");
  }
  return {};
}

}  // namespace

const Error& ErrTaskNotFound() {
  // Built once on the first call, which the language makes thread-safe; later calls return the
  // same object.
  static const Error err = Sentinel("task not found", ErrorKind::kNotFound);
  return err;
}

const Error& ErrRevisionConflict() {
  static const Error err = Sentinel("task revision conflict", ErrorKind::kConflict);
  return err;
}

// Counts bytes and accepts ASCII only: "task-1" passes, "a.b" fails at the dot, and 81 letters
// fail on length.
bool ValidTaskID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Looks at the status alone. A canceled or unknown task may still hold its slot, so a task can be
// both terminal and recoverable.
bool Terminal(const Task& task) {
  return task.status == kStatusCompleted || task.status == kStatusFailed ||
         task.status == kStatusCanceled || task.status == kStatusUnknown;
}

// A valid running task is covered by slot_held. The last case is a cancel that came while the
// submission's outcome was still unrecorded.
bool Recoverable(const Task& task) {
  return task.status == kStatusQueued || task.status == kStatusSubmitting || task.slot_held ||
         (task.status == kStatusCanceled && task.remote_cancellation == kRemotePending &&
          task.ref.provider_task_id.empty());
}

bool Busy(const Task& task) { return task.status == kStatusQueued || task.slot_held; }

bool Matches(const BusyFilter& filter, const Task& task) {
  return (filter.plugin_id.empty() || filter.plugin_id == task.ref.plugin_id) &&
         (filter.provider.empty() || filter.provider == task.ref.provider) &&
         (filter.target_id.empty() || filter.target_id == task.ref.target_id);
}

std::string RequestHash(std::string_view encoded_request) {
  return crypto::Sha256Hex(encoded_request);
}

Error ValidateTask(const Task& task) {
  if (task.queue_order == 0) return Error("invalid queue order");
  if (task.version != kTaskVersion || !ValidTaskID(task.id) || task.revision < 1 ||
      task.attempt_id.empty() || task.request_hash.size() != 64 || task.ref.plugin_id.empty() ||
      task.ref.route_id.empty() || task.ref.state_version < 1 ||
      task.queue.plugin_id != task.ref.plugin_id || task.queue.limit < 0 ||
      task.queue.limit > kMaxQueueLimit) {
    return Error("invalid task record");
  }
  if (!task.queue.route_id.empty() && task.queue.route_id != task.ref.route_id) {
    return Error("task queue model identity mismatch");
  }
  if (!IsStatus(task.status)) return Error("invalid task state");
  if (task.status == kStatusRunning && task.ref.provider_task_id.empty()) {
    return Error("running task has no remote ID");
  }
  if (task.status == kStatusQueued) {
    PLUVO_TRY(CheckQueuedInput(task));
  } else if (task.pending) {
    return Error("input may only be saved while queued");
  }
  if ((task.status == kStatusSubmitting || task.status == kStatusRunning) && !task.slot_held) {
    return Error("active task must retain a slot");
  }
  // Canceled and unknown are left out because the remote run may still be going; they may hold the
  // slot until remote_settled is set.
  if (task.slot_held && (task.status == kStatusCompleted || task.status == kStatusFailed ||
                         !task.remote_settled.empty())) {
    return Error("settled task cannot hold a slot");
  }
  if (!task.remote_settled.empty() && task.remote_settled != kSettledObserved &&
      task.remote_settled != kSettledOperator) {
    return Error("invalid remote settlement");
  }
  // NaN compares false with both bounds, so the range checks alone would let it through.
  if (!std::isfinite(task.progress) || task.progress < 0 || task.progress > 1) {
    return Error("invalid task progress");
  }
  return {};
}

}  // namespace pluvo::generationengine::tasks
