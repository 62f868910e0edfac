/*
 * Holds the state changes of a task as plain functions that edit a record in memory and do no I/O.
 * A task moves from queued through submitting and running to an end state, while a cancel can step
 * in before it has completed or failed. Each rule looks at the status it finds, because the record
 * may have changed since its caller last read it. The slot is given up only when the remote side
 * is known to be done, was never reached, or an operator says so.
 */
#include "packages/generationengine/tasks/task_rules.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/generationengine/errors.h"
#include "packages/generationengine/param_values.h"

namespace pluvo::generationengine::tasks::internal {
namespace {

void ReleaseSlot(Task& task) { task.slot_held = false; }

bool IsStatus(const Task& task, std::string_view status) { return task.status == status; }

json::Value Text(std::string_view text) {
  return json::Value(nlohmann::ordered_json(std::string(text)));
}

// The running billing observation; a generation once seen completed stays completed.
Response BillingObservation(const Task& task, const TaskUpdate& update) {
  // Reads the earlier result first: if it says "completed", an update that now says "running" is
  // overridden and only the billing status moves on.
  std::string generation = update.generation_status;
  if (task.result) {
    auto it = task.result->metadata.find("generation_status");
    if (it != task.result->metadata.end() && ParamTextValue(it->second) == "completed") {
      generation = "completed";
    }
  }
  Response response;
  response.id = task.ref.provider_task_id;
  response.status = std::string(kStatusRunning);
  response.model = task.ref.model;
  response.metadata["generation_status"] = Text(generation);
  response.metadata["billing_status"] = Text(update.billing_status);
  return response;
}

}  // namespace

void NeverSubmitted(Task& task) {
  task.remote_cancellation = std::string(kRemoteNotSubmitted);
  ReleaseSlot(task);
}

// The saved input goes and the slot is taken in one change, since a valid record keeps input only
// while queued and a submitting task must hold a slot.
void StartSubmitting(Task& task) {
  if (!IsStatus(task, kStatusQueued)) return;
  task.status = std::string(kStatusSubmitting);
  task.pending.reset();
  task.slot_held = true;
  task.issue.clear();
}

// Without a model change the task stays queued with its input, so the restore can be tried again.
void QueueUnavailable(Task& task, bool model_changed) {
  if (!IsStatus(task, kStatusQueued)) return;
  task.issue = std::string(kIssueQueueUnavailable);
  if (model_changed) {
    task.status = std::string(kStatusFailed);
    task.pending.reset();
    task.issue = std::string(kIssueQueuedModelChanged);
  }
}

// May run twice for one submission, once from the receipt and once from the returned handle. A
// canceled status is kept so that the poll loop, now given a remote id, can send the cancellation.
void Submitted(Task& task, const TaskHandle& handle) {
  task.ref.provider_task_id = handle.id;
  task.ref.state = json::Raw(handle.state.text());
  if (!IsStatus(task, kStatusCanceled)) task.status = std::string(kStatusRunning);
  task.issue.clear();
}

void SubmissionFailed(Task& task, const Error& err) {
  // Only an error marked as not submitted proves that no remote run exists; any other leaves the
  // outcome open.
  const bool not_submitted = Is(err, ErrNotSubmitted());
  if (IsStatus(task, kStatusCanceled)) {
    task.remote_cancellation = std::string(not_submitted ? kRemoteNotSubmitted : kRemoteUnknown);
    if (not_submitted) ReleaseSlot(task);
    return;
  }
  if (not_submitted) {
    task.status = std::string(kStatusFailed);
    task.issue = std::string(kIssueSubmissionRejected);
    ReleaseSlot(task);
    if (std::optional<PublicError> failure = PublicFailure(err)) {
      Response response;
      response.status = std::string(kStatusFailed);
      response.failure = std::move(*failure);
      task.result = std::move(response);
    }
    return;
  }
  // The remote side may hold the task: it is never submitted again.
  task.status = std::string(kStatusUnknown);
  // The slot stays held because a remote run may be using it. With no id to poll, the task waits
  // for a release from outside.
  task.issue = std::string(kIssueReceiptMissing);
}

// Only a confirmed cancellation frees the slot. After a refusal or an error the task keeps it, and
// the poll loop goes on observing the remote run.
void RemoteCancelAnswered(Task& task, const Error& err, bool canceled) {
  task.remote_cancellation = std::string(kRemoteUnknown);
  if (err && Is(err, ErrRemoteCancellationUnsupported())) {
    task.remote_cancellation = std::string(kRemoteUnsupported);
  } else if (!err && canceled) {
    task.remote_cancellation = std::string(kRemoteConfirmed);
    ReleaseSlot(task);
  }
}

void ApplyUpdate(Task& task, const Result<TaskUpdate>& update) {
  // An answer can arrive after the slot was given up, and must not reopen a settled task.
  if (!task.slot_held) return;
  if (IsStatus(task, kStatusCanceled)) {
    // The cancellation has to be answered first. This also drops the error of a poll that the
    // cancel itself interrupted.
    if (task.remote_cancellation == kRemotePending) return;
    if (!update.ok()) {
      task.issue = std::string(kIssuePollUnavailable);
    } else if (update->status != kStatusRunning) {
      ReleaseSlot(task);
      task.remote_settled = std::string(kSettledObserved);
      task.issue.clear();
    }
    return;
  }
  if (IsStatus(task, kStatusCompleted) || IsStatus(task, kStatusFailed) ||
      IsStatus(task, kStatusUnknown)) {
    return;
  }
  // A failed poll says nothing about the remote run, so status and slot stay; the next good poll
  // clears the issue.
  if (!update.ok()) {
    task.issue = std::string(kIssuePollUnavailable);
    return;
  }
  task.issue.clear();
  task.status = update->status;
  // Progress never falls: 0.6 followed by a report of 0.4 stays 0.6.
  task.progress = std::max(task.progress, update->progress);
  if (IsStatus(task, kStatusRunning) && !update->billing_status.empty()) {
    task.result = BillingObservation(task, *update);
  } else if (IsStatus(task, kStatusCompleted)) {
    Response result = update->result;
    result.status = std::string(kStatusCompleted);
    if (result.model.empty()) result.model = task.ref.model;
    task.result = std::move(result);
    task.progress = 1;
  } else if (IsStatus(task, kStatusFailed)) {
    task.issue = std::string(kIssueRemoteFailed);
    if (update->result.failure) {
      Response result;
      result.status = std::string(kStatusFailed);
      result.failure = update->result.failure;
      task.result = std::move(result);
    }
  } else if (IsStatus(task, kStatusCanceled)) {
    task.remote_cancellation = std::string(kRemoteConfirmed);
  }
  // Unknown is not in this list, so such a task keeps its slot.
  if (IsStatus(task, kStatusCompleted) || IsStatus(task, kStatusFailed) ||
      IsStatus(task, kStatusCanceled)) {
    ReleaseSlot(task);
  }
}

// An unknown task can still be canceled, unlike one that completed, failed or was canceled before.
void CancelRequested(Task& task, bool plugin_registered) {
  if (IsStatus(task, kStatusCompleted) || IsStatus(task, kStatusFailed) ||
      IsStatus(task, kStatusCanceled)) {
    return;
  }
  const std::string previous = task.status;
  task.status = std::string(kStatusCanceled);
  if (plugin_registered) task.result.reset();
  task.pending.reset();
  task.issue.clear();
  task.remote_cancellation = std::string(kRemotePending);
  // A queued task is settled at once as not submitted. A submitting or running one with its
  // plug-in registered stays pending with its slot held, for its thread to finish.
  if (previous == kStatusQueued) {
    task.remote_cancellation = std::string(kRemoteNotSubmitted);
    ReleaseSlot(task);
  } else if (previous == kStatusUnknown || !plugin_registered) {
    task.remote_cancellation = std::string(kRemoteUnknown);
  }
}

// Does not look at slot_held. A canceled task with a pending cancellation is refused, since its
// thread still has an answer to record.
bool QualifiesForRelease(const Task& task, bool plugin_registered) {
  return IsStatus(task, kStatusUnknown) ||
         (IsStatus(task, kStatusCanceled) && task.remote_cancellation != kRemotePending) ||
         (IsStatus(task, kStatusRunning) && !plugin_registered);
}

void ReleasedByOperator(Task& task) {
  // A running task must hold a slot to be valid, so its status has to change along with the
  // release.
  if (IsStatus(task, kStatusRunning)) task.status = std::string(kStatusUnknown);
  ReleaseSlot(task);
  task.remote_settled = std::string(kSettledOperator);
}

}  // namespace pluvo::generationengine::tasks::internal
