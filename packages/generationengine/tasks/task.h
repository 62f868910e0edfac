// Task: one durable asynchronous generation run as it is stored (JSON version 3): its saved
// input while it waits in its queue, the remote task's reference once submitted, whether it
// holds its queue slot, and how it ended. Records change only as a whole, one revision at a
// time; ValidateTask is the rule every stored record satisfies.
//
//   PLUVO_TRY(tasks::ValidateTask(task));
//   if (tasks::Recoverable(task)) StartThreadFor(task);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/queue_policy.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/runtime/async.h"

namespace pluvo::generationengine::tasks {

inline constexpr int64_t kTaskVersion = 3;
inline constexpr size_t kMaxSavedInputBytes = 8 * 1024 * 1024;

inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusSubmitting = "submitting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";
inline constexpr std::string_view kStatusUnknown = "unknown";

inline constexpr std::string_view kIssueReceiptMissing = "submission_receipt_missing";
inline constexpr std::string_view kIssueSubmissionRejected = "submission_rejected";
inline constexpr std::string_view kIssueRemoteFailed = "remote_failed";
inline constexpr std::string_view kIssuePollUnavailable = "poll_unavailable";
inline constexpr std::string_view kIssueQueueUnavailable = "queue_unavailable";
inline constexpr std::string_view kIssueQueuedModelChanged = "queued_model_changed";

inline constexpr std::string_view kRemotePending = "pending";
inline constexpr std::string_view kRemoteNotSubmitted = "not_submitted";
inline constexpr std::string_view kRemoteUnknown = "unknown";
inline constexpr std::string_view kRemoteUnsupported = "unsupported";
inline constexpr std::string_view kRemoteConfirmed = "confirmed";

inline constexpr std::string_view kSettledObserved = "observed";
inline constexpr std::string_view kSettledOperator = "operator";

// "task not found" and "task revision conflict": the store contract's errors.
const Error& ErrTaskNotFound();
const Error& ErrRevisionConflict();

struct Task {
  int64_t version = 0;
  std::string id;
  uint64_t revision = 0;
  std::string request_hash;
  std::string attempt_id;
  TaskRef ref;
  std::string status;
  double progress = 0;
  std::string remote_cancellation;
  std::string issue;
  std::optional<Response> result;
  StatusTime created_at;
  StatusTime updated_at;
  QueueSpec queue;
  std::optional<runtime::PendingSubmission> pending;
  bool slot_held = false;
  std::string remote_settled;
  uint64_t queue_order = 0;
  // Never stored: a waiting queued task's 1-based place in its group's line, else 0.
  int queue_position = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &Task::version), json::Field("id", &Task::id),
      json::Field("revision", &Task::revision), json::Field("requestHash", &Task::request_hash),
      json::Field("attemptId", &Task::attempt_id), json::Field("ref", &Task::ref),
      json::Field("status", &Task::status), json::Field("progress", &Task::progress),
      json::Field("remoteCancellation", &Task::remote_cancellation, json::kOmitEmpty),
      json::Field("issue", &Task::issue, json::kOmitEmpty),
      json::Field("result", &Task::result, json::kOmitEmpty),
      json::Field("createdAt", &Task::created_at), json::Field("updatedAt", &Task::updated_at),
      json::Field("queue", &Task::queue), json::Field("pending", &Task::pending, json::kOmitEmpty),
      json::Field("slotHeld", &Task::slot_held),
      json::Field("remoteSettled", &Task::remote_settled, json::kOmitEmpty),
      json::Field("queueOrder", &Task::queue_order));
};

// Which tasks a busy question is about; an empty field matches every value.
struct BusyFilter {
  std::string plugin_id;
  std::string provider;
  std::string target_id;
};

bool ValidTaskID(std::string_view id);
bool Terminal(const Task& task);
// Needs its thread again after a restart.
bool Recoverable(const Task& task);
// Keeps its queue group and plug-in in use.
bool Busy(const Task& task);
bool Matches(const BusyFilter& filter, const Task& task);

// SHA-256 of a request's JSON as 64 lowercase hex digits.
std::string RequestHash(std::string_view encoded_request);

// The first broken rule of a stored record, in the documented order.
Error ValidateTask(const Task& task);

}  // namespace pluvo::generationengine::tasks
