/*
 * Checks the records handed to a state store for consistency within themselves: usable expected
 * revisions, valid snapshots that advance past them, and a session and run that tell the same
 * story. No store is consulted, so a record that passes can still miss because the stored revision
 * has moved on. The three run records mirror a run's life: admission, checkpoints while it runs,
 * then completion.
 */
#include "packages/agent/state_store.h"

#include "packages/agent/errors.h"
#include "packages/base/format.h"

namespace pluvo::agent {

Error SessionMutation::Validate() const {
  if (expected_revision == 0) {
    return Errorf("%w: expected session revision is zero", ErrInvalidArgument());
  }
  if (Error err = session.Validate()) {
    // Only the text of the inner error is carried over; the outer one decides what Is matches.
    return Errorf("%w: invalid session mutation: %v", ErrInvalidArgument(), err.Message());
  }
  // Requires an advance, not a step of exactly one: with 4 expected, 5 and 7 pass and 4 fails. A
  // snapshot may thus gather several transitions into one write.
  if (session.revision <= expected_revision) {
    return Errorf("%w: session revision %d does not advance expected revision %d",
                  ErrInvalidArgument(), session.revision, expected_revision);
  }
  return Error();
}

Error SessionDeletion::Validate() const {
  if (internal::ValidateRequiredIdentifier("project id", project_id.String())) {
    return Errorf("%w: invalid project id", ErrInvalidArgument());
  }
  if (internal::ValidateRequiredIdentifier("session id", session_id.String())) {
    return Errorf("%w: invalid session id", ErrInvalidArgument());
  }
  if (expected_revision == 0) {
    return Errorf("%w: expected session revision is zero", ErrInvalidArgument());
  }
  return Error();
}

// Expects the session as it stands after StartRun, together with the run it now owns.
Error RunAdmission::Validate() const {
  if (expected_session_revision == 0) {
    return Errorf("%w: expected session revision is zero", ErrInvalidArgument());
  }
  if (Error err = session.Validate()) {
    return Errorf("%w: invalid admitted session: %v", ErrInvalidArgument(), err.Message());
  }
  if (Error err = run.Validate()) {
    return Errorf("%w: invalid admitted run: %v", ErrInvalidArgument(), err.Message());
  }
  if (session.revision <= expected_session_revision) {
    return Errorf("%w: admitted session revision does not advance", ErrInvalidArgument());
  }
  if (run.status != kRunRunning) {
    return Errorf("%w: admitted run status is %q", ErrInvalidArgument(), run.status.String());
  }
  // Both ids are compared, so a run with the right session id but another project is refused.
  if (run.session_id != session.id || run.project_id != session.project_id) {
    return Errorf("%w: admitted run does not belong to session", ErrInvalidArgument());
  }
  if (session.active_run_id != run.id || session.last_run_id != run.id ||
      session.last_run_status != kRunRunning) {
    return Errorf("%w: admitted session does not own the running run", ErrInvalidArgument());
  }
  return Error();
}

// Errors from the two snapshots are passed on as they are, without a prefix saying which one
// failed.
Error RunCheckpoint::Validate() const {
  PLUVO_TRY(session.Validate());
  PLUVO_TRY(run.Validate());
  if (expected_session_revision == 0 || expected_run_revision == 0 ||
      session.revision <= expected_session_revision || run.revision <= expected_run_revision) {
    return Errorf("%w: checkpoint revisions must advance", ErrInvalidArgument());
  }
  // The has_value tests come before the dereferences and guard them through short-circuiting. The
  // last run needs no test, as session.Validate already ties it to the active one. The bindings
  // must be equal, so an engine change has to appear in both snapshots.
  const bool owns = run.status == kRunRunning && run.execution.has_value() &&
                    run.session_id == session.id && run.project_id == session.project_id &&
                    session.active_run_id == run.id && session.engine_binding.has_value() &&
                    *session.engine_binding == run.execution->binding;
  if (!owns) return Errorf("%w: checkpoint does not own the active run", ErrInvalidArgument());
  return Error();
}

// Expects the session as FinishRun leaves it, beside the run in its final state.
Error RunCompletion::Validate() const {
  if (expected_session_revision == 0 || expected_run_revision == 0) {
    return Errorf("%w: expected completion revision is zero", ErrInvalidArgument());
  }
  if (Error err = session.Validate()) {
    return Errorf("%w: invalid completed session: %v", ErrInvalidArgument(), err.Message());
  }
  if (Error err = run.Validate()) {
    return Errorf("%w: invalid completed run: %v", ErrInvalidArgument(), err.Message());
  }
  if (session.revision <= expected_session_revision || run.revision <= expected_run_revision) {
    return Errorf("%w: completion revisions do not advance", ErrInvalidArgument());
  }
  if (!run.status.Terminal()) {
    return Errorf("%w: completed run status is %q", ErrInvalidArgument(), run.status.String());
  }
  if (run.session_id != session.id || run.project_id != session.project_id) {
    return Errorf("%w: completed run does not belong to session", ErrInvalidArgument());
  }
  // The session must have let go of the run and recorded the same outcome: a failed run beside a
  // last status of succeeded is refused.
  if (!session.active_run_id.empty() || session.last_run_id != run.id ||
      session.last_run_status != run.status) {
    return Errorf("%w: completed session does not project terminal run", ErrInvalidArgument());
  }
  return Error();
}

}  // namespace pluvo::agent
