// StateStore: where the coordinator keeps sessions and runs durably. Every write compares
// and swaps: it names the revision the writer last saw (its expected revision) and carries
// the complete new snapshot, and the store applies it only while the stored revision still
// equals the expected one. Misses are reported through the agent errors: ErrNotFound,
// ErrRevisionConflict, ErrAlreadyExists, ErrInvalidArgument (nothing written).
//
//   agent::SessionMutation m{.expected_revision = 4, .session = updated};   // revision 5
//   PLUVO_TRY(m.Validate());
//   PLUVO_TRY(store.CompareAndSwapSession(ctx, m.Clone()));
#pragma once

#include <cstdint>
#include <vector>

#include "packages/agent/identifier.h"
#include "packages/agent/run.h"
#include "packages/agent/session.h"
#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::agent {

struct SessionMutation {
  uint64_t expected_revision = 0;
  Session session;  // the new snapshot

  Error Validate() const;
  SessionMutation Clone() const { return *this; }
};

struct SessionDeletion {
  ProjectID project_id;
  SessionID session_id;
  uint64_t expected_revision = 0;

  Error Validate() const;
};

struct RunAdmission {
  uint64_t expected_session_revision = 0;
  Session session;  // now owning the run
  Run run;          // the new run, inserted

  Error Validate() const;
  RunAdmission Clone() const { return *this; }
};

struct RunCheckpoint {
  uint64_t expected_session_revision = 0;
  uint64_t expected_run_revision = 0;
  Session session;
  Run run;

  Error Validate() const;
  RunCheckpoint Clone() const { return *this; }
};

struct RunCompletion {
  uint64_t expected_session_revision = 0;
  uint64_t expected_run_revision = 0;
  Session session;
  Run run;  // terminal
  // The run's engine took the message that started it: its receipt says so with the end.
  bool prompt_taken = false;

  Error Validate() const;
  RunCompletion Clone() const { return *this; }
};

// Every operation is one atomic step and may be called from several threads at once.
class StateStore {
 public:
  virtual ~StateStore() = default;

  // Swaps the session (still active, without an active run) and inserts the run.
  virtual Error AdmitRun(const Context& ctx, const RunAdmission& admission) = 0;
  // Swaps the session (still owned by the run) and the run.
  virtual Error CheckpointRun(const Context& ctx, const RunCheckpoint& checkpoint) = 0;
  virtual Error CompareAndSwapSession(const Context& ctx, const SessionMutation& mutation) = 0;
  virtual Error CreateSession(const Context& ctx, const Session& session) = 0;
  // Removes the session and everything under it, unless a run owns it.
  virtual Error DeleteSession(const Context& ctx, const SessionDeletion& deletion) = 0;
  // As CheckpointRun, and marks the run's terminal event as waiting for delivery.
  virtual Error FinishRun(const Context& ctx, const RunCompletion& completion) = 0;
  // Notes that the run's engine took the message that started it; a store that keeps no
  // messages has nothing to note.
  virtual Error NotePromptTaken(const Context& ctx, const SessionID& session, const RunID& run) {
    (void)ctx, (void)session, (void)run;
    return Error();
  }
  // Sessions whose last run is recorded as running with an active run id.
  virtual Result<std::vector<Session>> ListRunningSessions(const Context& ctx) = 0;
  // The project's sessions ("global" for the account-wide scope); all of them for an empty
  // status, else those with status "active" or "archived".
  virtual Result<std::vector<Session>> ListSessions(const Context& ctx, const ProjectID& project,
                                                    const SessionStatus& status) = 0;
  virtual Result<Run> LoadRun(const Context& ctx, const SessionID& session, const RunID& run) = 0;
  virtual Result<Session> LoadSession(const Context& ctx, const SessionID& session) = 0;
};

}  // namespace pluvo::agent
