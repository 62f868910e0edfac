/*
 * Takes document tool approvals from pending to a final status and runs the approved deletion. A
 * decision reads the record, passes the run guard when the approval belongs to a run, then
 * re-reads and decides under the exclusive lock. A deletion is first claimed as applying in the
 * database, then executed, then recorded as approved or failed. The mutex orders callers of one
 * instance, while the conditional update in the repository settles races between instances. The
 * executor has to be installed before a deletion can be approved, and the guard before a pending
 * approval of a run can be decided.
 */
#include "services/server/internal/service/approvals/service.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/repository/errors.h"

namespace pluvo::service::approvals {
namespace {

namespace repo = repository::documents;

constexpr std::chrono::milliseconds kDefaultApprovalPoll{500};

// The text becomes the message, and the wrapped ErrApprovalRefused is what IsApprovalRefusal looks
// for.
Error ApprovalRefusal(std::string text) {
  return WrapWithMessage(std::move(text), {ErrApprovalRefused}, ErrorKind::kInvalidInput);
}

// Wraps the cause as well, so a caller can match either the refusal or the underlying error.
Error ApprovalRefusalAround(std::string text, const Error& cause) {
  return WrapWithMessage(std::move(text), {cause, ErrApprovalRefused}, ErrorKind::kInvalidInput);
}

// Blanks around the status are ignored. Any status outside these three, "completed" and an empty
// one included, refuses the decision.
bool RunMayDecide(std::string_view status) {
  const std::string_view s = strings::TrimSpace(status);
  return s == "running" || s == "waiting" || s == "queued";
}

// The stored decision payload as an object (empty without one) with the result's keys
// written over it, in the sorted key order of stored payloads.
Result<std::string> MergedApprovalPayload(const DocumentToolApprovalRecord& record,
                                          const json::Value* result) {
  nlohmann::ordered_json merged = nlohmann::ordered_json::object();
  if (record.decision_payload && record.decision_payload->get().is_object()) {
    merged = record.decision_payload->get();
  }
  // A null result, passed when the executor failed, or one that is not an object leaves the stored
  // payload as it is. Otherwise the result wins on equal keys: {"a":1} with {"a":2,"b":3} gives
  // {"a":2,"b":3}.
  if (result && result->get().is_object()) {
    for (const auto& [key, value] : result->get().items()) merged[key] = value;
  }
  return json::MarshalChecked(json::Value(std::move(merged)), json::kSortKeys);
}

}  // namespace

bool IsApprovalRefusal(const Error& err) { return Is(err, ErrApprovalRefused); }

Service::Service(std::shared_ptr<repo::DocumentToolApprovalRepository> repository, Error init_error)
    : repository_(std::move(repository)), init_error_(std::move(init_error)) {
  // A null repository becomes an init error, which the operations return before they touch the
  // pointer. An error passed in by the caller takes precedence.
  if (!init_error_ && !repository_) {
    init_error_ = Error("document tool approval repository is nil");
  }
}

std::shared_ptr<Service> NewService(
    std::shared_ptr<repo::DocumentToolApprovalRepository> repository, Error init_error) {
  return std::make_shared<Service>(std::move(repository), std::move(init_error));
}

void Service::SetExecutor(ApprovalExecutor executor) {
  // Decisions use executor_ under the same exclusive lock, so a replacement waits until a running
  // one has finished.
  std::unique_lock lock(mu_);
  executor_ = std::move(executor);
}

void Service::SetRunDecisionGuard(std::shared_ptr<const RunDecisionGuard> guard) {
  std::unique_lock lock(mu_);
  // A decision that has already copied the old guard goes on with it; the shared pointer keeps
  // that guard alive.
  guard_ = std::move(guard);
}

Result<DocumentToolApprovalRecord> Service::CreateDocumentToolApproval(
    const Context& ctx, std::string_view project_id, const DocumentToolApprovalRequest& request) {
  if (init_error_) return init_error_;
  std::unique_lock lock(mu_);
  const bool has_session = !strings::TrimSpace(request.session_id).empty();
  const bool has_run = !strings::TrimSpace(request.run_id).empty();
  // Session and run must be given together or not at all. A deletion asked for by a run also needs
  // the version it saw: version 0 is refused here for a run but gets past this check without one.
  if (has_session != has_run ||
      (has_run && strings::TrimSpace(request.name) == documents::kDeleteDocumentTool &&
       request.expected_version < 1)) {
    return ApprovalRefusal("审批需要完整的任务归属和文档版本");
  }
  // Copied because a missing id is filled in. This id belongs to the request and is separate from
  // the approval's own id, generated below.
  DocumentToolApprovalRequest stored = request;
  if (strings::TrimSpace(stored.id).empty()) stored.id = platform::id::MustRandomID("doc-tool");
  PLUVO_ASSIGN_OR_RETURN(documents::PreparedDocumentToolApproval prepared,
                         documents::PrepareDocumentToolApprovalModel(
                             project_id, platform::id::MustRandomID("approval"),
                             platform::timestamp::NowRFC3339Nano(), stored));
  PLUVO_TRY(repository_->CreateDocumentToolApproval(ctx, prepared.row));
  return prepared.record;
}

Result<DocumentToolApprovalRecord> Service::WaitForDocumentToolApproval(
    const Context& ctx, std::string_view project_id, std::string_view approval_id,
    std::chrono::milliseconds poll_interval) {
  if (init_error_) return init_error_;
  // Zero or a negative interval would turn the loop into a busy one, so it falls back to 500 ms.
  if (poll_interval <= std::chrono::milliseconds::zero()) poll_interval = kDefaultApprovalPoll;
  for (;;) {
    // The lock covers the read alone and is released before the sleep. Held across the wait, it
    // would block the very decision being waited for. Reading the database on each round also
    // picks up decisions made by another instance.
    Result<DocumentToolApprovalRecord> current = [&] {
      std::shared_lock lock(mu_);
      return ReadUnlocked(ctx, project_id, approval_id);
    }();
    if (!current.ok()) return current.error();
    // An approval being applied has no outcome yet, so the wait goes on. Approved, rejected and
    // failed all end it.
    if (current->status != repo::kApprovalPending && current->status != repo::kApprovalApplying) {
      return current;
    }
    // The way out when nobody decides: a cancelled or expired context ends the sleep with an
    // error, which is returned.
    PLUVO_TRY(SleepFor(ctx, poll_interval));
  }
}

Result<std::vector<DocumentToolApprovalRecord>> Service::ListPendingDocumentToolApprovals(
    const Context& ctx, std::string_view project_id) const {
  if (init_error_) return init_error_;
  std::shared_lock lock(mu_);
  Result<std::vector<repo::DocumentToolApprovalModel>> rows =
      repository_->ListPendingDocumentToolApprovals(ctx, domain::CleanProjectID(project_id));
  if (!rows.ok()) return Errorf("reading document tool approvals: %w", rows.error());
  std::vector<DocumentToolApprovalRecord> records;
  records.reserve(rows->size());
  // A single row that cannot be converted fails the whole listing, so a pending approval is not
  // dropped without notice.
  for (const repo::DocumentToolApprovalModel& row : *rows) {
    PLUVO_ASSIGN_OR_RETURN(DocumentToolApprovalRecord record,
                           documents::DocumentToolApprovalRecordFromModel(row));
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::optional<DocumentToolApprovalRecord>> Service::GetDocumentToolApproval(
    const Context& ctx, std::string_view project_id, std::string_view approval_id) const {
  if (init_error_) return init_error_;
  std::shared_lock lock(mu_);
  Result<DocumentToolApprovalRecord> record = ReadUnlocked(ctx, project_id, approval_id);
  if (!record.ok()) {
    // Only a missing record becomes nullopt; other read errors are passed on.
    if (repository::IsRecordNotFound(record.error())) {
      return std::optional<DocumentToolApprovalRecord>();
    }
    return record.error();
  }
  return std::optional<DocumentToolApprovalRecord>(std::move(record).value());
}

// Takes no lock itself, since callers already hold mu_ in shared or exclusive mode and the mutex
// must not be locked twice by one thread.
Result<DocumentToolApprovalRecord> Service::ReadUnlocked(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view approval_id) const {
  PLUVO_ASSIGN_OR_RETURN(
      repo::DocumentToolApprovalModel row,
      repository_->GetDocumentToolApproval(ctx, domain::CleanProjectID(project_id),
                                           strings::TrimSpace(approval_id)));
  return documents::DocumentToolApprovalRecordFromModel(row);
}

Result<DocumentToolApprovalRecord> Service::DecideDocumentToolApproval(
    const Context& ctx, std::string_view project_id, std::string_view approval_id,
    std::string_view decision, const std::optional<DocumentToolApprovalDecisionPayload>& payload) {
  if (init_error_) return init_error_;
  std::shared_ptr<const RunDecisionGuard> guard;
  // The guard pointer and the record are taken under one shared lock, which has to be released
  // before decide_locked asks for the exclusive lock on the same mutex.
  Result<DocumentToolApprovalRecord> current = [&] {
    std::shared_lock lock(mu_);
    guard = guard_;
    return ReadUnlocked(ctx, project_id, approval_id);
  }();
  if (!current.ok()) return current.error();
  const std::string run_id = strings::TrimSpaceCopy(current->request.run_id);
  const std::string session_id = strings::TrimSpaceCopy(current->request.session_id);

  // Re-read under the write lock: another decision may have come first.
  auto decide_locked = [&]() -> Result<DocumentToolApprovalRecord> {
    std::unique_lock lock(mu_);
    PLUVO_ASSIGN_OR_RETURN(DocumentToolApprovalRecord latest,
                           ReadUnlocked(ctx, project_id, approval_id));
    return DecidePendingUnlocked(ctx, latest, decision, payload);
  };
  // Without a run there is nothing to check. An approval that is no longer pending skips the guard
  // too, so repeating a decision still gets its answer after the run has ended.
  if (current->status != repo::kApprovalPending || run_id.empty()) return decide_locked();
  if (!guard || session_id.empty()) return ApprovalRefusal("审批所属任务不可用");
  bool called = false;
  // Starts out as an error, so a guard that returns without calling back and without reporting a
  // failure cannot pass for a decision.
  Result<DocumentToolApprovalRecord> decided = Error("run decision guard did not call back");
  // The whole decision, including the executor, runs inside the callback, so the run's status
  // cannot change between the check and the effect.
  Error guarded =
      guard->WithRunStatus(ctx, session_id, run_id, [&](std::string_view status, bool found) {
        called = true;
        if (!found || !RunMayDecide(status)) {
          decided = ApprovalRefusal("审批所属任务已结束");
        } else {
          decided = decide_locked();
        }
        return decided.ok() ? Error() : decided.error();
      });
  // A guard error is reported as such when the callback did not run, or when the decision
  // succeeded and the guard failed afterwards; in that second case the decision is already stored.
  // If the decision itself failed, its own error is returned without the prefix.
  if (!called || (guarded && decided.ok())) {
    if (guarded) return Errorf("checking agent run before deciding approval: %w", guarded);
  }
  return decided;
}

// The caller holds mu_ exclusively and passes a record read under that lock.
Result<DocumentToolApprovalRecord> Service::DecidePendingUnlocked(
    const Context& ctx, const DocumentToolApprovalRecord& current, std::string_view decision,
    const std::optional<DocumentToolApprovalDecisionPayload>& payload) {
  // A settled approval is returned unchanged whatever the new decision says: rejecting an approved
  // one yields the approved record and no error.
  if (current.status == repo::kApprovalApproved || current.status == repo::kApprovalRejected) {
    return current;
  }
  // What remains is applying or failed, where the deletion may have taken effect in part or in
  // full, so it is not run again.
  if (current.status != repo::kApprovalPending) {
    return ApprovalRefusal("审批执行失败或结果尚未确认，请在 Pluvo 检查文档；不会重复执行");
  }
  Result<documents::PreparedDocumentToolApprovalDecision> prepared =
      documents::PrepareDocumentToolApprovalDecision(current.project_id, current.id, decision,
                                                     payload, "");
  if (!prepared.ok()) return ApprovalRefusalAround(prepared.error().Message(), prepared.error());
  // Only an approved deletion that names a document has an effect to run. An approved
  // rename_document goes straight to approved.
  const bool applies = prepared->decision == repo::kApprovalApproved &&
                       current.tool_name == documents::kDeleteDocumentTool &&
                       !current.document_id.empty();
  // Checked before the claim, so the approval stays pending and can be decided once an executor is
  // installed.
  if (applies && !executor_) return ApprovalRefusal("审批执行器未配置");
  const std::string_view claim = applies ? repo::kApprovalApplying : prepared->decision;
  PLUVO_ASSIGN_OR_RETURN(bool changed, repository_->DecidePendingDocumentToolApproval(
                                           ctx, prepared->project_id, prepared->approval_id, claim,
                                           prepared->decided_at, prepared->payload_json));
  // The update takes effect only on a row that is still pending. If two instances both read it as
  // pending, one gets true and goes on to the executor, and the other stops here.
  if (!changed) return ApprovalRefusal("审批已被处理");
  PLUVO_ASSIGN_OR_RETURN(DocumentToolApprovalRecord claimed,
                         ReadUnlocked(ctx, prepared->project_id, prepared->approval_id));
  if (!applies) return claimed;

  // Runs with mu_ held exclusively, so the executor must not call back into this service, and
  // other calls on this instance wait until it returns.
  Result<json::Value> effect = executor_(ctx, claimed);
  PLUVO_ASSIGN_OR_RETURN(std::string final_payload,
                         MergedApprovalPayload(claimed, effect.ok() ? &*effect : nullptr));
  if (!effect.ok()) {
    // The approval stays "applying" when even this write fails, and later decisions refuse it.
    PLUVO_TRY(repository_->FinishDocumentToolApproval(
        ctx, prepared->project_id, prepared->approval_id, repo::kApprovalFailed, final_payload));
    return ApprovalRefusalAround("执行审批失败：" + effect.error().Message(), effect.error());
  }
  // If this write fails after the deletion went through, the caller gets the error while the claim
  // stays in place, so a retry is refused and does not delete twice.
  PLUVO_TRY(repository_->FinishDocumentToolApproval(
      ctx, prepared->project_id, prepared->approval_id, repo::kApprovalApproved, final_payload));
  return ReadUnlocked(ctx, prepared->project_id, prepared->approval_id);
}

}  // namespace pluvo::service::approvals
