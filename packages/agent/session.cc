/*
 * Builds sessions and moves them through their life: running, finishing, binding an engine,
 * titling, archiving and restoring. The transitions share one pattern: they normalise and check
 * first, assign fields only once nothing can fail any more, and end in Touch, which gives the
 * snapshot a new revision. Validate states the invariants those assignments keep, above all that
 * the active run and the last-run fields agree. A call that finds its work already done returns
 * without Touch, so the revision stays put.
 */
#include "packages/agent/session.h"

#include "packages/agent/errors.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::agent {

using internal::NormalizeIdentifier;

Result<Session> NewSession(const SessionID& id, const ProjectID& project, Time now) {
  PLUVO_ASSIGN_OR_RETURN(std::string session_id, NormalizeIdentifier("session id", id.String()));
  PLUVO_ASSIGN_OR_RETURN(std::string project_id,
                         NormalizeIdentifier("project id", project.String()));
  if (now.IsZero()) return Errorf("%w: session time is zero", ErrInvalidArgument());
  Session session;
  session.id = SessionID(session_id);
  session.project_id = ProjectID(project_id);
  session.status = kSessionActive;
  // Starts at 1 because Validate, and the expected revisions of the store records, treat zero as
  // invalid.
  session.revision = 1;
  session.created_at = now;
  session.updated_at = now;
  return session;
}

// Reports the first broken rule in the order written, so later checks may rely on earlier ones.
// Identifiers must already be in normalised form: " chat-1" is refused here, although NewSession
// would have trimmed it.
Error Session::Validate() const {
  if (internal::ValidateRequiredIdentifier("session id", id.String())) {
    return Errorf("%w: invalid session id", ErrInvalidArgument());
  }
  if (internal::ValidateRequiredIdentifier("project id", project_id.String())) {
    return Errorf("%w: invalid project id", ErrInvalidArgument());
  }
  if (status != kSessionActive && status != kSessionArchived) {
    return Errorf("%w: unsupported session status %q", ErrInvalidArgument(), status.String());
  }
  if (revision == 0) return Errorf("%w: session revision is zero", ErrInvalidArgument());
  // Equal timestamps pass, as in a new session; only an update earlier than the creation fails.
  if (created_at.IsZero() || updated_at.IsZero() || updated_at.Before(created_at)) {
    return Errorf("%w: invalid session timestamps", ErrInvalidArgument());
  }
  if (engine_binding) {
    if (Error err = engine_binding->Validate()) {
      return Errorf("%w: invalid engine binding: %v", ErrInvalidArgument(), err.Message());
    }
  }
  PLUVO_TRY(internal::ValidateOptionalRunID("active run id", active_run_id.String()));
  PLUVO_TRY(internal::ValidateOptionalRunID("last run id", last_run_id.String()));
  if (!last_run_status.empty() && last_run_status != kRunRunning && !last_run_status.Terminal()) {
    return Errorf("%w: invalid last run status %q", ErrInvalidArgument(), last_run_status.String());
  }
  // Both are empty before the first run and both are set from then on.
  if (last_run_id.empty() != last_run_status.empty()) {
    return Errorf("%w: last run id and status must be set together", ErrInvalidArgument());
  }
  // Together with the next check this makes an active run id present exactly when the last status
  // is running. Active r2 beside last r1 fails here, even if r1 is marked running.
  if (!active_run_id.empty() && (last_run_id != active_run_id || last_run_status != kRunRunning)) {
    return Errorf("%w: active run does not match the running projection", ErrInvalidArgument());
  }
  if (active_run_id.empty() && last_run_status == kRunRunning) {
    return Errorf("%w: running projection has no active run", ErrInvalidArgument());
  }
  if (status == kSessionArchived) {
    if (!archived_at || archived_at->IsZero() || !active_run_id.empty()) {
      return Errorf("%w: invalid archived session state", ErrInvalidArgument());
    }
  } else if (archived_at) {
    return Errorf("%w: active session has an archive timestamp", ErrInvalidArgument());
  }
  return Error();
}

// Normalises only the argument, so " global " matches a stored "global". A blank project is an
// invalid argument, not a mismatch.
Error Session::AssertProject(const ProjectID& project) const {
  PLUVO_ASSIGN_OR_RETURN(std::string normalized,
                         NormalizeIdentifier("project id", project.String()));
  if (normalized == project_id.String()) return Error();
  return Errorf("%w: session %s belongs to project %s", ErrProjectMismatch(), id.String(),
                project_id.String());
}

// Called once per successful change. A zero time keeps the old updated_at, yet the revision still
// rises, because stores need it to advance with each new snapshot.
void Session::Touch(Time now) {
  if (!now.IsZero()) updated_at = now;
  ++revision;
}

Error Session::StartRun(const RunID& run, Time now) {
  PLUVO_ASSIGN_OR_RETURN(std::string run_id, NormalizeIdentifier("run id", run.String()));
  // Tested ahead of the general status check so that callers can tell an archived session from an
  // unknown status.
  if (status == kSessionArchived) return Errorf("%w: %s", ErrSessionArchived(), id.String());
  if (status != kSessionActive) {
    return Errorf("%w: session %s has status %q", ErrInvalidTransition(), id.String(),
                  status.String());
  }
  if (!active_run_id.empty()) return Errorf("%w: %s", ErrActiveRun(), id.String());
  // The normalised id goes into both fields; Validate compares them and would refuse the session
  // if they differed.
  active_run_id = RunID(run_id);
  last_run_id = RunID(run_id);
  last_run_status = kRunRunning;
  last_message = std::string(kAgentRunningMessage);
  Touch(now);
  return Error();
}

Error Session::FinishRun(const RunID& run, const RunStatus& run_status, std::string_view message,
                         Time now) {
  if (!run_status.Terminal()) {
    return Errorf("%w: run status %q is not terminal", ErrInvalidTransition(), run_status.String());
  }
  PLUVO_ASSIGN_OR_RETURN(std::string run_id, NormalizeIdentifier("run id", run.String()));
  // Also catches a second finish: the first one emptied active_run_id, and a normalised id is not
  // empty.
  if (run_id != active_run_id.String()) {
    return Errorf("%w: active run is %s, got %s", ErrRunNotOwner(), active_run_id.String(), run_id);
  }
  active_run_id = RunID();
  last_run_id = RunID(run_id);
  last_run_status = run_status;
  last_message = internal::NormalizeOptionalText(message, internal::kMaxMessageBytes);
  Touch(now);
  return Error();
}

Error Session::BindEngine(const EngineBinding& binding, Time now) {
  // Trimming happens on a copy and before validation, so a blank field counts as empty and a
  // refused binding leaves the earlier one in place. The configuration id is not trimmed.
  EngineBinding copy = binding;
  copy.engine_id = strings::TrimSpaceCopy(binding.engine_id);
  copy.session_id = strings::TrimSpaceCopy(binding.session_id);
  copy.instruction_digest = strings::TrimSpaceCopy(binding.instruction_digest);
  copy.runtime_route = strings::TrimSpaceCopy(binding.runtime_route);
  PLUVO_TRY(copy.Validate());
  engine_binding = std::move(copy);
  Touch(now);
  return Error();
}

Result<bool> Session::SetTitleIfEmpty(std::string_view new_title, Time now) {
  std::string normalized = internal::NormalizeOptionalText(new_title, internal::kMaxTitleBytes);
  if (normalized.empty()) return Errorf("%w: session title is empty", ErrInvalidArgument());
  // The new title was checked first, so a blank one is an error even when the session already has
  // a title. Returning false skips Touch.
  if (!internal::Blank(title)) return false;
  title = std::move(normalized);
  Touch(now);
  return true;
}

Error Session::Archive(Time now) {
  if (!active_run_id.empty()) return Errorf("%w: %s", ErrActiveRun(), id.String());
  // Precedes the time check, so archiving again succeeds even with a zero time and keeps the first
  // archived_at.
  if (status == kSessionArchived) return Error();
  if (status != kSessionActive) {
    return Errorf("%w: cannot archive session in status %q", ErrInvalidTransition(),
                  status.String());
  }
  // Touch would accept a zero time, but archived_at must hold a real one to pass Validate.
  if (now.IsZero()) return Errorf("%w: archive time is zero", ErrInvalidArgument());
  status = kSessionArchived;
  archived_at = now;
  Touch(now);
  return Error();
}

Error Session::Restore(Time now) {
  if (status == kSessionActive) return Error();
  if (status != kSessionArchived) {
    return Errorf("%w: cannot restore session in status %q", ErrInvalidTransition(),
                  status.String());
  }
  status = kSessionActive;
  // An active session that kept its archive time would fail Validate.
  archived_at.reset();
  Touch(now);
  return Error();
}

}  // namespace pluvo::agent
