/*
 * Checks what the state store's payloads accept and refuse, down to the exact error text, and that
 * a clone shares nothing with its source. The run tables start from a valid pair built by Running
 * or Finished, let a case's change break it, and hand the resulting payload's Validate to Check. A
 * payload names the revisions expected in the store before the write, so a valid case passes
 * numbers one below those its own records carry. Each case builds its records anew when it runs,
 * so no case sees another's change.
 */
#include "packages/agent/state_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packages/agent/errors.h"
#include "packages/agent/testing/fixtures.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace {

using agenttest::Binding;
using agenttest::kT0;
using agenttest::kT1;
using agenttest::kT2;

// A session at revision 3 owning a running run at revision 2, bound and checkpointed.
struct Pair {
  Session session;
  agent::Run run;
};

// Goes through the records' own transitions instead of filling in fields, so that session and run
// agree on ids, project and times. A transition added or dropped here moves the revisions 3 and 2
// against which the tables choose their expected numbers.
Pair Running() {
  Pair p;
  p.session = *NewSession(SessionID("chat-1"), ProjectID("p1"), kT0);
  EXPECT_TRUE(p.session.BindEngine(Binding(), kT0).ok());
  EXPECT_TRUE(p.session.StartRun(RunID("run-1"), kT1).ok());
  p.run = *NewRun(RunID("run-1"), SessionID("chat-1"), ProjectID("p1"), "sha256:d", kT1);
  EXPECT_TRUE(p.run.Start(kT1).ok());
  // Assigned directly, so the run stays at revision 2. The binding equals the one the session was
  // bound with, which the valid checkpoint case needs: changing just its route is enough for a
  // refusal.
  p.run.execution = EngineCheckpoint{.binding = Binding(), .metadata = json::Raw("{}")};
  return p;
}

// Ends the run on both records, which takes the session from revision 3 to 4 and the run from 2 to
// 3. Pass kRunSucceeded or kRunFailed: a status other than succeeded takes the Fail branch for the
// run, while the session is given the status as passed.
Pair Finished(const RunStatus& status) {
  Pair p = Running();
  EXPECT_TRUE(p.session.FinishRun(RunID("run-1"), status, "done", kT2).ok());
  EXPECT_TRUE(
      (status == kRunSucceeded ? p.run.Succeed("done", kT2) : p.run.Fail("done", kT2)).ok());
  return p;
}

// One table row. The payload is built inside validate, so a failed expectation while building it
// is reported under the row's name too.
struct Case {
  std::string name;
  std::function<Error()> validate;
  std::string error;  // empty: passes
};

// Runs each row under its name, so a failure tells which row it came from even though they share
// these lines.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.validate();
    // Compares the whole message, wrapped causes included, so a row also pins which check refuses
    // first when several could. A success must have an empty message.
    EXPECT_EQ(err.Message(), c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(Is(err, ErrInvalidArgument()));
    }
  }
}

TEST(AgentStatePayloads, SessionMutationAndDeletion) {
  auto mutation = [](uint64_t expected, std::function<void(Session&)> change) {
    // Captures by copy because the returned closure runs later, in Check, when the parameters of
    // the outer lambda are gone. The other builders below do the same.
    return [=] {
      Session s = *NewSession(SessionID("chat-1"), ProjectID("global"), kT0);
      // Fixes the new revision at 4, so expected 3 advances, while 4 (equal) and 9 (ahead) do not.
      // The change runs after this line and may override it.
      s.revision = 4;
      if (change) change(s);
      return SessionMutation{.expected_revision = expected, .session = s}.Validate();
    };
  };
  // Takes plain strings so that a row can hold ids that are not valid, such as one with a blank
  // inside or in front.
  auto deletion = [](std::string project, std::string session, uint64_t expected) {
    return [=] {
      return SessionDeletion{.project_id = ProjectID(project),
                             .session_id = SessionID(session),
                             .expected_revision = expected}
          .Validate();
    };
  };
  Check({
      {"advances", mutation(3, nullptr), ""},
      {"same revision", mutation(4, nullptr),
       "invalid agent argument: session revision 4 does not advance expected revision 4"},
      {"behind", mutation(9, nullptr),
       "invalid agent argument: session revision 4 does not advance expected revision 9"},
      {"expected zero", mutation(0, nullptr),
       "invalid agent argument: expected session revision is zero"},
      {"invalid session", mutation(3, [](Session& s) { s.status = "gone"; }),
       "invalid agent argument: invalid session mutation: invalid agent argument: unsupported "
       "session status \"gone\""},
      {"delete global", deletion("global", "chat-1", 2), ""},
      {"delete project with blank", deletion("a b", "chat-1", 2),
       "invalid agent argument: invalid project id"},
      {"delete session with blanks", deletion("p", " chat-1", 2),
       "invalid agent argument: invalid session id"},
      {"delete expected zero", deletion("p", "chat-1", 0),
       "invalid agent argument: expected session revision is zero"},
  });
}

TEST(AgentStatePayloads, RunAdmission) {
  auto admission = [](uint64_t expected, std::function<void(Pair&)> change) {
    return [=] {
      Pair p = Running();
      // Running leaves a checkpoint on the run; an admission here describes a run that has just
      // started and has none yet.
      p.run.execution.reset();
      if (change) change(p);
      return RunAdmission{.expected_session_revision = expected, .session = p.session, .run = p.run}
          .Validate();
    };
  };
  // The admitted session is at revision 3: expected 2 passes, expected 3 is refused for not
  // advancing, and 0 gets a message of its own.
  Check({
      {"valid", admission(2, nullptr), ""},
      {"expected zero", admission(0, nullptr),
       "invalid agent argument: expected session revision is zero"},
      {"invalid session", admission(2, [](Pair& p) { p.session.revision = 0; }),
       "invalid agent argument: invalid admitted session: invalid agent argument: session "
       "revision is zero"},
      {"invalid run", admission(2, [](Pair& p) { p.run.started_at.reset(); }),
       "invalid agent argument: invalid admitted run: invalid agent argument: invalid running run "
       "timestamps"},
      {"no advance", admission(3, nullptr),
       "invalid agent argument: admitted session revision does not advance"},
      {"queued run",
       admission(2,
                 [](Pair& p) {
                   // The start time goes together with the status, so the run is valid as a queued
                   // one and the refusal comes from the admission's own rule about status, not
                   // from the run's validation.
                   p.run.status = kRunQueued;
                   p.run.started_at.reset();
                 }),
       "invalid agent argument: admitted run status is \"queued\""},
      {"other project", admission(2, [](Pair& p) { p.run.project_id = ProjectID("p2"); }),
       "invalid agent argument: admitted run does not belong to session"},
      {"session idle",
       admission(2,
                 [](Pair& p) {
                   // Both fields change so that the session is still valid by itself, now idle
                   // after a finished run. What is left to refuse is that it does not own the run
                   // being admitted.
                   p.session.active_run_id = RunID();
                   p.session.last_run_status = kRunSucceeded;
                 }),
       "invalid agent argument: admitted session does not own the running run"},
  });
}

TEST(AgentStatePayloads, RunCheckpoint) {
  // Takes both expected revisions, since a checkpoint replaces session and run together. The pair
  // is at 3 and 2, so 2 and 1 are the valid values.
  auto checkpoint = [](uint64_t session_rev, uint64_t run_rev, std::function<void(Pair&)> change) {
    return [=] {
      Pair p = Running();
      if (change) change(p);
      return RunCheckpoint{.expected_session_revision = session_rev,
                           .expected_run_revision = run_rev,
                           .session = p.session,
                           .run = p.run}
          .Validate();
    };
  };
  // The last three rows share one message: a session without a binding, a binding that differs
  // from the session's in a single field, and a run without a checkpoint all count as not owning
  // the active run.
  Check({
      {"valid", checkpoint(2, 1, nullptr), ""},
      // The records' own failures come back without a phrase of the payload.
      {"invalid session", checkpoint(2, 1, [](Pair& p) { p.session.id = SessionID(" x"); }),
       "invalid agent argument: invalid session id"},
      {"invalid run", checkpoint(2, 1, [](Pair& p) { p.run.prompt_digest = ""; }),
       "invalid agent argument: invalid prompt digest"},
      {"expected run zero", checkpoint(2, 0, nullptr),
       "invalid agent argument: checkpoint revisions must advance"},
      {"run not advancing", checkpoint(2, 2, nullptr),
       "invalid agent argument: checkpoint revisions must advance"},
      {"unbound session", checkpoint(2, 1, [](Pair& p) { p.session.engine_binding.reset(); }),
       "invalid agent argument: checkpoint does not own the active run"},
      {"other binding",
       checkpoint(2, 1, [](Pair& p) { p.run.execution->binding.runtime_route = "other"; }),
       "invalid agent argument: checkpoint does not own the active run"},
      {"no checkpoint", checkpoint(2, 1, [](Pair& p) { p.run.execution.reset(); }),
       "invalid agent argument: checkpoint does not own the active run"},
  });
}

TEST(AgentStatePayloads, RunCompletion) {
  auto completion = [](uint64_t session_rev, uint64_t run_rev, std::function<void(Pair&)> change) {
    return [=] {
      // Finished puts the session at revision 4 and the run at 3, so the valid row expects 3 and
      // 2.
      Pair p = Finished(kRunFailed);
      if (change) change(p);
      return RunCompletion{.expected_session_revision = session_rev,
                           .expected_run_revision = run_rev,
                           .session = p.session,
                           .run = p.run}
          .Validate();
    };
  };
  // The "running run" row swaps in a pair at revisions 3 and 2 and therefore expects 2 and 1. With
  // 3 and 2 the revisions would not advance either, and the row would no longer isolate the
  // status.
  Check({
      {"valid", completion(3, 2, nullptr), ""},
      {"expected zero", completion(0, 2, nullptr),
       "invalid agent argument: expected completion revision is zero"},
      {"invalid session", completion(3, 2, [](Pair& p) { p.session.last_run_status = "queued"; }),
       "invalid agent argument: invalid completed session: invalid agent argument: invalid last "
       "run status \"queued\""},
      {"invalid run", completion(3, 2, [](Pair& p) { p.run.completed_at.reset(); }),
       "invalid agent argument: invalid completed run: invalid agent argument: terminal run lacks "
       "completion time"},
      {"no advance", completion(4, 2, nullptr),
       "invalid agent argument: completion revisions do not advance"},
      {"running run", completion(2, 1, [](Pair& p) { p = Running(); }),
       "invalid agent argument: completed run status is \"running\""},
      {"other session", completion(3, 2, [](Pair& p) { p.run.session_id = SessionID("chat-2"); }),
       "invalid agent argument: completed run does not belong to session"},
      {"session still names the run",
       completion(3, 2,
                  [](Pair& p) {
                    // Takes the session from before the finish, which still has run-1 active, and
                    // keeps the finished run beside it.
                    Pair running = Running();
                    p.session = running.session;
                    // Raised from 3 to 4 so that it still advances past the expected 3, and the
                    // row reaches the check on what the session says about the run.
                    p.session.revision = 4;
                  }),
       "invalid agent argument: completed session does not project terminal run"},
      {"status differs",
       completion(3, 2, [](Pair& p) { p.session.last_run_status = kRunCancelled; }),
       "invalid agent argument: completed session does not project terminal run"},
  });
}

// Covers the members reached through a pointer-like access: the session's binding, the run's
// checkpoint and its start time.
TEST(AgentStatePayloads, ClonesShareNoPointer) {
  Pair p = Running();
  RunCheckpoint source{.expected_session_revision = 2,
                       .expected_run_revision = 1,
                       .session = p.session,
                       .run = p.run};
  RunCheckpoint copy = source.Clone();
  // Writes through the copy in place. Replacing the members as a whole would not show whether the
  // two payloads share storage.
  copy.session.engine_binding->engine_id = "changed";
  copy.run.execution->metadata = json::Raw("[1]");
  *copy.run.started_at = kT2;
  // The source must still hold what Running and Binding gave it.
  EXPECT_EQ(source.session.engine_binding->engine_id, "pi");
  EXPECT_EQ(source.run.execution->metadata.text(), "{}");
  EXPECT_EQ(source.run.started_at, kT1);
}

}  // namespace
}  // namespace pluvo::agent
