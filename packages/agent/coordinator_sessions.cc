// The coordinator's operations on whole sessions and the recovery of runs a restart
// interrupted. The store, when present, is written first and is the only source of lists.
#include <algorithm>
#include <optional>
#include <set>

#include "packages/agent/coordinator.h"
#include "packages/agent/errors.h"
#include "packages/agent/identifier.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"

namespace pluvo::agent {

using internal::NormalizeIdentifier;

namespace {

// Stored on both the run and its session when a recovery cancels the run.
constexpr std::string_view kMessageInterrupted = "Agent interrupted by server restart";
// Writes of one interrupted run tried before a recovery gives up on a session that keeps
// changing under it.
constexpr int kRecoveryAttempts = 5;

// Equal times are ordered by id, so the same set of sessions is listed in the same order each
// time. With times 5, 9 and 9 for ids c, b and a, the result is a, b, c.
void SortNewestFirst(std::vector<Session>& sessions) {
  std::sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
    if (a.updated_at != b.updated_at) return b.updated_at < a.updated_at;
    return a.id < b.id;
  });
}

}  // namespace

// The session is built completely, title and engine binding included, before the lock is taken.
// Under the lock come the scope, the store and last the map, so a failed step leaves no entry in
// memory.
Result<Session> Coordinator::CreateSession(const Context& ctx,
                                           const CreateSessionRequest& request) {
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(std::string project_text,
                         NormalizeIdentifier("project id", request.project_id.String()));
  std::string session_text = request.session_id.String();
  // A blank id asks for a generated one; any other text goes to NewSession as it is.
  if (internal::Blank(session_text)) {
    Result<std::string> id = ids_->NewID("session");
    if (!id.ok()) return Errorf("generating session id: %w", id.error());
    session_text = *id;
  }
  const Time now = clock_->Now();
  PLUVO_ASSIGN_OR_RETURN(Session session,
                         NewSession(SessionID(session_text), ProjectID(project_text), now));
  session.title = internal::NormalizeOptionalText(request.title, internal::kMaxTitleBytes);
  if (request.engine_binding) {
    if (Error err = session.BindEngine(*request.engine_binding, now)) {
      return Errorf("binding created session: %w", err);
    }
  }
  std::lock_guard lock(mu_);
  if (Closing()) return ErrCoordinatorClosed();
  // Checked before a scope is created or the store is called, so a duplicate in memory has nothing
  // to undo.
  if (sessions_.contains(session.id)) {
    return Errorf("%w: session %s", ErrAlreadyExists(), session.id.String());
  }
  PLUVO_ASSIGN_OR_RETURN(ProjectExecution * project, ProjectLocked(session.project_id));
  Result<kernel::Scope> scope = project->scope.Child("agent-session:" + session.id.String());
  if (!scope.ok()) return Errorf("creating session scope: %w", scope.error());
  if (store_) {
    if (Error err = store_->CreateSession(ctx, session.Clone())) {
      // Closed with a context that does not end, because the caller's may be the very reason the
      // store call failed. The store's error is the one reported.
      scope->Close(Context::Background()).Ignore();
      return Errorf("persisting session creation: %w", err);
    }
  }
  // The account of the creating context is kept as owner. It decides who sees the session in lists
  // when there is no store.
  sessions_.emplace(
      session.id,
      SessionExecution{
          .session = session, .scope = *scope, .owner = AccountOf(ctx), .owner_known = true});
  return session.Clone();
}

// Has no check for closing, so sessions can still be looked up after a shutdown.
Result<Session> Coordinator::GetSession(const Context& ctx, const SessionID& session) {
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(std::string id, NormalizeIdentifier("session id", session.String()));
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(SessionExecution * entry, LoadSessionLocked(ctx, SessionID(id)));
  return entry->session.Clone();
}

Result<std::vector<Session>> Coordinator::ListSessions(const Context& ctx, const ProjectID& project,
                                                       const SessionStatus& status) {
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(std::string project_text,
                         NormalizeIdentifier("project id", project.String()));
  // An empty status means sessions of any status.
  if (!status.empty() && status != kSessionActive && status != kSessionArchived) {
    return Errorf("%w: unsupported session status %q", ErrInvalidArgument(), status.String());
  }
  const ProjectID wanted(project_text);
  std::vector<Session> sessions;
  std::lock_guard lock(mu_);
  if (store_) {
    Result<std::vector<Session>> listed = store_->ListSessions(ctx, wanted, status);
    if (!listed.ok()) return Errorf("listing persisted sessions: %w", listed.error());
    // The store's answer is checked row by row. An invalid row, one outside the query or a
    // repeated id fails the whole list instead of being dropped quietly.
    std::set<SessionID> seen;
    for (size_t i = 0; i < listed->size(); ++i) {
      const Session& s = (*listed)[i];
      if (Error err = s.Validate()) return Errorf("validating persisted session %d: %w", i, err);
      if (s.project_id != wanted || (!status.empty() && s.status != status)) {
        return Errorf("%w: persisted session list escaped its query", ErrInvalidArgument());
      }
      if (!seen.insert(s.id).second) {
        return Errorf("%w: duplicate persisted session %s", ErrInvalidArgument(), s.id.String());
      }
      sessions.push_back(s.Clone());
    }
  } else {
    const std::string account = AccountOf(ctx);
    for (const auto& [id, entry] : sessions_) {
      if (entry.session.project_id != wanted) continue;
      if (!status.empty() && entry.session.status != status) continue;
      // A context without an account sees the sessions of all owners; one with an account sees
      // just its own.
      if (!account.empty() && entry.owner != account) continue;
      sessions.push_back(entry.session.Clone());
    }
  }
  SortNewestFirst(sessions);
  return sessions;
}

// Takes the list from the store when there is one and from memory otherwise, then puts both
// through the same checks. Recovery builds on the result, so a row must name an active run and
// have a last status of running.
Result<std::vector<Session>> Coordinator::ListRunningSessions(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  std::vector<Session> listed;
  if (store_) {
    Result<std::vector<Session>> stored = store_->ListRunningSessions(ctx);
    if (!stored.ok()) return Errorf("listing persisted running sessions: %w", stored.error());
    listed = std::move(stored).value();
  } else {
    const std::string account = AccountOf(ctx);
    for (const auto& [id, entry] : sessions_) {
      if (entry.session.active_run_id.empty()) continue;
      if (!account.empty() && entry.owner != account) continue;
      listed.push_back(entry.session.Clone());
    }
  }
  std::set<SessionID> seen;
  std::vector<Session> sessions;
  for (size_t i = 0; i < listed.size(); ++i) {
    const Session& s = listed[i];
    if (Error err = s.Validate()) return Errorf("validating running session %d: %w", i, err);
    if (s.active_run_id.empty() || s.last_run_status != kRunRunning) {
      return Errorf("%w: persisted running session has no active run", ErrInvalidArgument());
    }
    if (!seen.insert(s.id).second) {
      return Errorf("%w: duplicate running session %s", ErrInvalidArgument(), s.id.String());
    }
    sessions.push_back(s.Clone());
  }
  SortNewestFirst(sessions);
  return sessions;
}

// The bool tells whether the title was set. A session that already has one is returned unchanged
// with false, and nothing is written to the store.
Result<std::pair<Session, bool>> Coordinator::SetSessionTitleIfEmpty(const Context& ctx,
                                                                     const SessionID& session,
                                                                     std::string_view title) {
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(std::string id, NormalizeIdentifier("session id", session.String()));
  std::unique_lock lock(mu_);
  if (Closing()) return ErrCoordinatorClosed();
  SessionExecution* entry = nullptr;
  for (;;) {
    // Looked up again after each wait, because the wait releases mu_ and the session may have been
    // changed or deleted meanwhile, which would leave the old pointer dangling.
    PLUVO_ASSIGN_OR_RETURN(entry, LoadSessionLocked(ctx, SessionID(id)));
    if (!entry->checkpointing) break;
    checkpoint_cv_.wait(lock);  // the title must not race the checkpoint's store write
  }
  const uint64_t revision = entry->session.revision;
  Session changed = entry->session.Clone();
  PLUVO_ASSIGN_OR_RETURN(bool set, changed.SetTitleIfEmpty(title, clock_->Now()));
  if (!set) return std::make_pair(entry->session.Clone(), false);
  if (store_) {
    // The store is asked to write only if it still holds the revision this change was based on.
    // The change is made on a copy, so memory keeps the old session when the write fails.
    SessionMutation mutation{.expected_revision = revision, .session = changed};
    PLUVO_TRY(mutation.Validate());
    if (Error err = store_->CompareAndSwapSession(ctx, mutation.Clone())) {
      return Errorf("persisting generated session title: %w", err);
    }
  }
  entry->session = changed;
  return std::make_pair(changed.Clone(), true);
}

// Stores the archived session first, then updates memory, and closes the session's scope only
// after the lock is released.
Result<Session> Coordinator::ArchiveSession(const Context& ctx, const ProjectID& project,
                                            const SessionID& session) {
  kernel::Scope detached;
  Session archived;
  {
    std::lock_guard lock(mu_);
    if (Closing()) return ErrCoordinatorClosed();
    PLUVO_ASSIGN_OR_RETURN(SessionExecution * entry,
                           SessionForProjectLocked(ctx, project, session));
    const uint64_t revision = entry->session.revision;
    archived = entry->session.Clone();
    PLUVO_TRY(archived.Archive(clock_->Now()));
    // An unchanged revision means that archiving changed nothing, so there is nothing to write.
    if (store_ && archived.revision != revision) {
      SessionMutation mutation{.expected_revision = revision, .session = archived};
      PLUVO_TRY(mutation.Validate());
      if (Error err = store_->CompareAndSwapSession(ctx, mutation.Clone())) {
        return Errorf("persisting session archive: %w", err);
      }
    }
    // Leaves the entry with an empty scope. RestoreSession later creates a new one, and archiving
    // again finds nothing to close.
    detached = std::exchange(entry->scope, kernel::Scope());
    entry->session = archived;
  }
  if (detached) {
    // By now the archive is stored and visible in memory. An error here reports the closing alone
    // and does not undo it.
    if (Error err = detached.Close(ctx)) return Errorf("closing archived session scope: %w", err);
  }
  return archived.Clone();
}

// An active session is returned as it is. For an archived one a new scope is created first, and
// the entry is touched only after the store has accepted the change.
Result<Session> Coordinator::RestoreSession(const Context& ctx, const ProjectID& project,
                                            const SessionID& session) {
  std::lock_guard lock(mu_);
  if (Closing()) return ErrCoordinatorClosed();
  PLUVO_ASSIGN_OR_RETURN(SessionExecution * entry, SessionForProjectLocked(ctx, project, session));
  if (entry->session.status == kSessionActive) return entry->session.Clone();
  PLUVO_ASSIGN_OR_RETURN(ProjectExecution * owner, ProjectLocked(entry->session.project_id));
  Result<kernel::Scope> scope = owner->scope.Child("agent-session:" + entry->session.id.String());
  if (!scope.ok()) return Errorf("creating restored session scope: %w", scope.error());
  // Each failure from here to the store write must call this, or the new scope would stay open
  // under the project with no session holding it.
  auto drop_scope = [&] { scope->Close(Context::Background()).Ignore(); };
  const uint64_t revision = entry->session.revision;
  Session restored = entry->session.Clone();
  if (Error err = restored.Restore(clock_->Now())) {
    drop_scope();
    return err;
  }
  if (store_) {
    SessionMutation mutation{.expected_revision = revision, .session = restored};
    if (Error err = mutation.Validate()) {
      drop_scope();
      return err;
    }
    if (Error err = store_->CompareAndSwapSession(ctx, mutation.Clone())) {
      drop_scope();
      return Errorf("persisting session restore: %w", err);
    }
  }
  entry->session = restored;
  entry->scope = *scope;
  return restored.Clone();
}

Error Coordinator::DeleteSession(const Context& ctx, const ProjectID& project,
                                 const SessionID& session) {
  kernel::Scope scope;
  {
    std::lock_guard lock(mu_);
    if (Closing()) return ErrCoordinatorClosed();
    PLUVO_ASSIGN_OR_RETURN(SessionExecution * entry,
                           SessionForProjectLocked(ctx, project, session));
    // Checked under the same lock as the removal, so no run can be admitted between the two. The
    // caller has to end the run first.
    if (!entry->session.active_run_id.empty()) {
      return Errorf("%w: %s", ErrActiveRun(), entry->session.id.String());
    }
    if (store_) {
      SessionDeletion deletion{.project_id = entry->session.project_id,
                               .session_id = entry->session.id,
                               .expected_revision = entry->session.revision};
      PLUVO_TRY(deletion.Validate());
      if (Error err = store_->DeleteSession(ctx, deletion)) {
        return Errorf("deleting persisted session: %w", err);
      }
    }
    // Copied out before the erase, which destroys the entry and its scope member. The copy is
    // closed after the lock is released; it is empty for an archived session.
    scope = entry->scope;
    sessions_.erase(entry->session.id);
  }
  if (scope) {
    if (Error err = scope.Close(ctx)) return Errorf("closing deleted session scope: %w", err);
  }
  return Error();
}

// For each session the store lists as running, cancels the run and releases the session in one
// store write, then brings the copy in memory up to date. An error ends the whole recovery at
// once, but runs already written stay cancelled and are not listed by a later call.
Result<std::vector<Run>> Coordinator::RecoverInterruptedRuns(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  {
    std::lock_guard lock(mu_);
    if (Closing()) return ErrCoordinatorClosed();
  }
  // Without a store no run outlives the process, so there is nothing to recover.
  if (!store_) return std::vector<Run>();
  // Called without mu_, which ListRunningSessions takes itself.
  PLUVO_ASSIGN_OR_RETURN(std::vector<Session> sessions, ListRunningSessions(ctx));
  std::vector<Run> recovered;
  for (const Session& listed : sessions) {
    const RunID run_id = listed.active_run_id;
    const std::string& rid = run_id.String();
    const std::string& sid = listed.id.String();
    std::optional<Run> claimed;
    // Without leases nothing tells a live run from an interrupted one, so each listed run is
    // treated as interrupted.
    if (leases_) {
      // A run of this instance is live; another's is recovered only by the one instance
      // that claims it once its lease has expired.
      {
        std::lock_guard lock(mu_);
        if (runs_.contains(run_id)) continue;
      }
      Result<Run> stored = store_->LoadRun(ctx, listed.id, run_id);
      if (!stored.ok()) return Errorf("loading interrupted run %s: %w", rid, stored.error());
      // The run may have ended since the sessions were listed, and then there is nothing to claim.
      if (stored->status != kRunRunning) continue;
      PLUVO_ASSIGN_OR_RETURN(bool mine, leases_->ClaimForRecovery(ctx, *stored));
      if (!mine) continue;
      // Set only after the claim succeeded, so the guard below never releases a lease this call
      // does not hold.
      claimed = std::move(stored).value();
    }
    // Runs at the end of each pass and on the error returns inside it, so a claim is not kept when
    // the recovery fails. It refers to claimed, which is declared earlier and so is still alive at
    // that point.
    OnExit release([leases = leases_.get(), &claimed] {
      if (leases && claimed) leases->Release(*claimed);
    });
    // The listed row may be stale by the time it is written back (a title stored or a
    // checkpoint taken after the listing): the session and its run are read again and the
    // write is tried again, a few times, so one stale revision does not wedge the session.
    Session current = listed.Clone();
    Run run;
    Session session;
    for (int attempt = 1;; ++attempt) {
      Result<Run> loaded = store_->LoadRun(ctx, current.id, run_id);
      if (!loaded.ok()) return Errorf("loading interrupted run %s: %w", rid, loaded.error());
      if (Error err = loaded->Validate()) {
        return Errorf("validating interrupted run %s: %w", rid, err);
      }
      // Run and session must name each other, share a project and still be running. Otherwise the
      // write would cancel a run that this session does not hold.
      if (loaded->id != run_id || loaded->session_id != current.id ||
          loaded->project_id != current.project_id || loaded->status != kRunRunning) {
        return Errorf("%w: interrupted run %s does not match session %s", ErrInvalidArgument(), rid,
                      sid);
      }
      // One time for both records, so the run's end and the session's release carry the same
      // moment.
      const Time now = clock_->Now();
      run = loaded->Clone();
      if (Error err = run.Cancel(kMessageInterrupted, now)) {
        return Errorf("cancelling interrupted run %s: %w", rid, err);
      }
      session = current.Clone();
      if (Error err = session.FinishRun(run_id, kRunCancelled, kMessageInterrupted, now)) {
        return Errorf("releasing interrupted session %s: %w", sid, err);
      }
      // Both revisions are those just read. If the session was listed at revision 7 and a title
      // has since made it 8, the store reports a conflict, the session is read again and the next
      // attempt expects 8.
      RunCompletion completion{.expected_session_revision = current.revision,
                               .expected_run_revision = loaded->revision,
                               .session = session,
                               .run = run};
      Error err = store_->FinishRun(ctx, completion.Clone());
      if (!err) break;
      // Only a revision conflict is worth another try; any other store error ends the recovery.
      if (!Is(err, ErrRevisionConflict())) {
        return Errorf("persisting interrupted run %s: %w", rid, err);
      }
      Result<Run> again = store_->LoadRun(ctx, current.id, run_id);
      if (!again.ok()) {
        return Errorf("reloading concurrently recovered run %s: %w", rid, again.error());
      }
      Result<Session> reloaded = store_->LoadSession(ctx, current.id);
      if (!reloaded.ok()) {
        return Errorf("reloading concurrently recovered session %s: %w", sid, reloaded.error());
      }
      // Another writer finished the run first: its record stands.
      if (again->status.Terminal()) {
        // The stored run and session replace the ones prepared here, so the result and the copy in
        // memory show what was really written.
        run = std::move(again).value();
        session = std::move(reloaded).value();
        break;
      }
      // attempt starts at 1, so a conflict on the fifth write is returned as the error. The loop
      // also stops once the session no longer names this run, since there is nothing left to
      // release.
      if (attempt >= kRecoveryAttempts || reloaded->active_run_id != run_id) {
        return Errorf("persisting interrupted run %s: %w", rid, err);
      }
      current = std::move(reloaded).value();
    }
    {
      std::lock_guard lock(mu_);
      auto entry = sessions_.find(listed.id);
      // The copy in memory is replaced only if it is at a revision this recovery has read. A copy
      // at another revision is left alone, and a session not in memory is not added.
      if (entry != sessions_.end() && (entry->second.session.revision == listed.revision ||
                                       entry->second.session.revision == current.revision)) {
        entry->second.session = session;
      }
    }
    // Also holds runs that another writer finished first, in the state that writer stored.
    recovered.push_back(run.Clone());
  }
  return recovered;
}

}  // namespace pluvo::agent
