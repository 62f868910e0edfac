/*
 * Turns a task into the pair of rows it is stored as and joins such a pair back into a task.
 * Encoding moves the result and the pending submission into the payload row and copies the columns
 * that queries need out of the task. Decoding trusts none of those copies: it parses the JSON,
 * compares each copied column with it, recomputes the two flags, and attaches result and pending
 * last, after the digest matched.
 */
#include "services/server/internal/repository/generationplugins/execution_codec.h"

#include "packages/base/crypto.h"
#include "packages/base/json.h"

namespace pluvo::repository::generationplugins {
namespace {

using generationengine::tasks::Task;

const Error& ErrNotEncodable() {
  static const Error err = Error("plugin execution cannot be encoded within storage limit");
  return err;
}

// The column must hold exactly 0 or 1; a stored 2 matches neither answer and so fails the record.
bool Flag(int64_t column, bool want) { return column == (want ? 1 : 0); }

}  // namespace

const Error& ErrInvalidExecutionRecord() {
  static const Error err =
      Sentinel("invalid plugin execution record; original data preserved", ErrorKind::kInternal);
  return err;
}

std::string PayloadDigest(std::string_view result_json, std::string_view pending_json) {
  std::string bytes;
  bytes.reserve(result_json.size() + 1 + pending_json.size());
  bytes.append(result_json);
  // The zero byte marks where one text ends, so "ab" with "c" and "a" with "bc" give different
  // digests.
  bytes.push_back('\0');
  bytes.append(pending_json);
  return crypto::Sha256Hex(bytes);
}

Result<EncodedExecution> EncodeExecution(const Task& task) {
  EncodedExecution out;
  if (task.result) {
    PLUVO_ASSIGN_OR_RETURN(out.payload.result_json, json::MarshalChecked(*task.result));
  }
  if (task.pending) {
    PLUVO_ASSIGN_OR_RETURN(out.payload.pending_json, json::MarshalChecked(*task.pending));
  }
  // The result and pending are cleared on a copy, since the caller's task is const and is still
  // read below for the flags.
  Task bare = task;
  bare.result.reset();
  bare.pending.reset();
  Result<std::string> payload = json::MarshalChecked(bare);
  // A failed marshal is tested first because the size is read through the payload. A total of
  // exactly kMaxExecutionBytes still passes.
  if (!payload.ok() ||
      payload->size() + out.payload.result_json.size() + out.payload.pending_json.size() >
          kMaxExecutionBytes) {
    return ErrNotEncodable();
  }
  out.payload.id = task.id;
  out.payload.digest = PayloadDigest(out.payload.result_json, out.payload.pending_json);
  out.execution = Model{.id = task.id,
                        .revision = static_cast<int64_t>(task.revision),
                        .status = task.status,
                        .queue_order = static_cast<int64_t>(task.queue_order),
                        .provider = task.ref.provider,
                        .plugin_id = task.ref.plugin_id,
                        .target_id = task.ref.target_id,
                        .needs_recovery = generationengine::tasks::Recoverable(task) ? 1 : 0,
                        .busy = generationengine::tasks::Busy(task) ? 1 : 0,
                        .payload = std::move(payload).value()};
  return out;
}

Result<Task> DecodeExecution(const Model& row, const PayloadModel* payload) {
  const Error& invalid = ErrInvalidExecutionRecord();
  Task task;
  if (row.payload.size() > kMaxExecutionBytes ||
      json::UnmarshalComplete(row.payload, &task, {.allow_unknown_fields = true})) {
    return invalid;
  }
  // Both live in the payload row; a payload column that names them is not believed.
  task.result.reset();
  task.pending.reset();
  if (task.version != generationengine::tasks::kTaskVersion || task.id != row.id) return invalid;
  // The sign is checked before the cast, which would turn -1 into 18446744073709551615, a value
  // the JSON revision could also hold.
  if (row.revision < 0 || task.revision != static_cast<uint64_t>(row.revision) ||
      task.status != row.status) {
    return invalid;
  }
  if (row.queue_order < 0 || task.queue_order != static_cast<uint64_t>(row.queue_order) ||
      task.ref.provider != row.provider) {
    return invalid;
  }
  if (task.ref.plugin_id != row.plugin_id || task.ref.target_id != row.target_id) return invalid;
  // The flags are recomputed while result and pending are still detached, whereas encoding derives
  // them from the full task. Both rules must therefore give the same answer with and without those
  // two, or rows written here would be refused.
  if (!Flag(row.needs_recovery, generationengine::tasks::Recoverable(task)) ||
      !Flag(row.busy, generationengine::tasks::Busy(task))) {
    return invalid;
  }
  if (!payload || row.payload.size() + payload->result_json.size() + payload->pending_json.size() >
                      kMaxExecutionBytes) {
    return invalid;
  }
  if (payload->digest != PayloadDigest(payload->result_json, payload->pending_json)) {
    return invalid;
  }
  // Empty text means the task had no such value, as encoding leaves it, so it is skipped and not
  // parsed.
  if (!payload->result_json.empty()) {
    generationengine::Response result;
    if (json::UnmarshalComplete(payload->result_json, &result, {.allow_unknown_fields = true})) {
      return invalid;
    }
    task.result = std::move(result);
  }
  if (!payload->pending_json.empty()) {
    generationengine::runtime::PendingSubmission pending;
    if (json::UnmarshalComplete(payload->pending_json, &pending, {.allow_unknown_fields = true})) {
      return invalid;
    }
    task.pending = std::move(pending);
  }
  return task;
}

}  // namespace pluvo::repository::generationplugins
