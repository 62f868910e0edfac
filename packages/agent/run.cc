/*
 * Builds a queued run, moves it through its statuses and checks a run's fields as a whole. NewRun
 * starts at revision 1; Start and Finish, which Succeed, Fail and Cancel share, add one for each
 * change they make. Refused and repeated transitions return before the first write, so the run
 * stays as it was. The transitions do not call Validate, so a caller who wants the combined check
 * must ask for it.
 */
#include "packages/agent/run.h"

#include "packages/agent/errors.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::agent {

using internal::NormalizeIdentifier;

Result<Run> NewRun(const RunID& id, const SessionID& session, const ProjectID& project,
                   std::string_view prompt_digest, Time now) {
  // The normalised text is what gets stored: " run-1 " becomes "run-1".
  PLUVO_ASSIGN_OR_RETURN(std::string run_id, NormalizeIdentifier("run id", id.String()));
  PLUVO_ASSIGN_OR_RETURN(std::string session_id,
                         NormalizeIdentifier("session id", session.String()));
  PLUVO_ASSIGN_OR_RETURN(std::string project_id,
                         NormalizeIdentifier("project id", project.String()));
  if (prompt_digest.empty()) return Errorf("%w: prompt digest is empty", ErrInvalidArgument());
  if (now.IsZero()) return Errorf("%w: run time is zero", ErrInvalidArgument());
  Run run;
  run.id = RunID(run_id);
  run.session_id = SessionID(session_id);
  run.project_id = ProjectID(project_id);
  run.status = kRunQueued;
  run.prompt_digest = std::string(prompt_digest);
  run.revision = 1;
  run.created_at = now;
  return run;
}

// Returns the first broken rule, so the order decides which error a run with several broken fields
// reports: checkpoint, identifiers, status, digest, revision and times, then what the status
// demands of the times.
Error Run::Validate() const {
  if (execution) PLUVO_TRY(execution->Validate());
  PLUVO_TRY(internal::ValidateRequiredIdentifier("run id", id.String()));
  PLUVO_TRY(internal::ValidateRequiredIdentifier("session id", session_id.String()));
  PLUVO_TRY(internal::ValidateRequiredIdentifier("project id", project_id.String()));
  if (status != kRunQueued && status != kRunRunning && !status.Terminal()) {
    return Errorf("%w: unsupported run status %q", ErrInvalidArgument(), status.String());
  }
  if (internal::Blank(prompt_digest) || strings::TrimSpace(prompt_digest) != prompt_digest) {
    return Errorf("%w: invalid prompt digest", ErrInvalidArgument());
  }
  // Zero is the field's default, so a Run filled in without NewRun fails here until its revision
  // is set.
  if (revision == 0 || created_at.IsZero()) {
    return Errorf("%w: invalid run revision or creation time", ErrInvalidArgument());
  }
  if (started_at && (started_at->IsZero() || started_at->Before(created_at))) {
    return Errorf("%w: invalid run start time", ErrInvalidArgument());
  }
  // Equal instants pass: a run created, started and completed at the same time is valid. Without a
  // start, only the creation time bounds the completion.
  if (completed_at && (completed_at->IsZero() || completed_at->Before(created_at) ||
                       (started_at && completed_at->Before(*started_at)))) {
    return Errorf("%w: invalid run completion time", ErrInvalidArgument());
  }
  if (status == kRunQueued && (started_at || completed_at)) {
    return Errorf("%w: queued run has lifecycle timestamps", ErrInvalidArgument());
  }
  if (status == kRunRunning && (!started_at || completed_at)) {
    return Errorf("%w: invalid running run timestamps", ErrInvalidArgument());
  }
  if (status == kRunSucceeded && (!started_at || !completed_at)) {
    return Errorf("%w: succeeded run lacks lifecycle timestamps", ErrInvalidArgument());
  }
  // No start time is demanded here, because Finish lets a queued run fail or be cancelled without
  // ever starting.
  if ((status == kRunFailed || status == kRunCancelled) && !completed_at) {
    return Errorf("%w: terminal run lacks completion time", ErrInvalidArgument());
  }
  return Error();
}

Error Run::Start(Time now) {
  if (status == kRunRunning) return Error();
  if (status != kRunQueued) {
    return Errorf("%w: cannot start run in status %q", ErrInvalidTransition(), status.String());
  }
  if (now.IsZero()) return Errorf("%w: run start time is zero", ErrInvalidArgument());
  status = kRunRunning;
  started_at = now;
  ++revision;
  return Error();
}

Error Run::Succeed(std::string_view text, Time now) { return Finish(kRunSucceeded, text, now); }
Error Run::Fail(std::string_view text, Time now) { return Finish(kRunFailed, text, now); }
Error Run::Cancel(std::string_view text, Time now) { return Finish(kRunCancelled, text, now); }

Error Run::Finish(const RunStatus& target, std::string_view text, Time now) {
  if (!target.Terminal()) {
    return Errorf("%w: target run status %q is not terminal", ErrInvalidTransition(),
                  target.String());
  }
  // Must come before the terminal check below: a second Cancel succeeds and keeps the first
  // message, time and revision, while Fail after Cancel is refused.
  if (status == target) return Error();
  if (status.Terminal()) {
    return Errorf("%w: cannot move run from %q to %q", ErrInvalidTransition(), status.String(),
                  target.String());
  }
  if (target == kRunSucceeded && status != kRunRunning) {
    return Errorf("%w: cannot succeed run in status %q", ErrInvalidTransition(), status.String());
  }
  // Reached with a status outside the known set, such as "paused", which is neither terminal nor
  // one a run can finish from.
  if (status != kRunQueued && status != kRunRunning) {
    return Errorf("%w: cannot finish run in status %q", ErrInvalidTransition(), status.String());
  }
  if (now.IsZero()) return Errorf("%w: run completion time is zero", ErrInvalidArgument());
  status = target;
  message = internal::NormalizeOptionalText(text, internal::kMaxMessageBytes);
  completed_at = now;
  ++revision;
  return Error();
}

}  // namespace pluvo::agent
