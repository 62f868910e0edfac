/*
 * Drives sessions through their public methods and compares results, revisions, timestamps and
 * exact error texts, so a change of wording or of check order shows up as a failure. Most tests
 * start from the same new session at revision 1 and count upwards from there. The table-driven
 * ones build a new session for each row, which keeps one case from affecting the next.
 */
#include "packages/agent/session.h"

#include <gtest/gtest.h>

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

// Passes an id with blanks around it, so trimming is exercised at every use and later messages
// name chat-1. The check is EXPECT because gtest's ASSERT macros return without a value and cannot
// be used in a function that returns one.
Session Fresh() {
  Result<Session> s = NewSession(SessionID(" chat-1 "), ProjectID("global"), kT0);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return *s;
}

TEST(AgentSession, NewSessionNormalizesIdsAndRefusesBadInput) {
  Session s = Fresh();
  EXPECT_EQ(s.id.String(), "chat-1");
  EXPECT_EQ(s.status, kSessionActive);
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.created_at, kT0);
  EXPECT_EQ(s.updated_at, kT0);
  PLUVO_EXPECT_OK(s.Validate());

  struct Case {
    std::string name;
    SessionID id;
    ProjectID project;
    Time now;
    std::string error;
  };
  // Each row spoils one argument and leaves the others good, so the message can only come from
  // that argument. The long id is one byte over the 200 the message names.
  const Case cases[] = {
      {"201-byte id", SessionID(std::string(201, 's')), ProjectID("p"), kT0,
       "invalid agent argument: session id exceeds 200 bytes"},
      {"blank project", SessionID("s"), ProjectID(" "), kT0,
       "invalid agent argument: project id is empty"},
      {"zero time", SessionID("s"), ProjectID("p"), Time(),
       "invalid agent argument: session time is zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Session> got = NewSession(c.id, c.project, c.now);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Each row breaks a valid session in one place and expects the message of the check that catches
// it.
TEST(AgentSession, ValidateNamesTheFirstBrokenInvariant) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(Session&);
    std::string error;
  };
  // Rows follow the order of the checks in Validate. The fields are written directly, since the
  // transitions would refuse or normalise such values. The status row shows that matching is
  // case-sensitive: "Active" is not the active status.
  const Case cases[] = {
      {"id with blanks", [](Session& s) { s.id = SessionID(" chat-1"); },
       "invalid agent argument: invalid session id"},
      {"project with blank", [](Session& s) { s.project_id = ProjectID("a b"); },
       "invalid agent argument: invalid project id"},
      {"status", [](Session& s) { s.status = "Active"; },
       "invalid agent argument: unsupported session status \"Active\""},
      {"revision", [](Session& s) { s.revision = 0; },
       "invalid agent argument: session revision is zero"},
      {"updated before created",
       [](Session& s) { s.updated_at = kT0.Add(-std::chrono::seconds(1)); },
       "invalid agent argument: invalid session timestamps"},
      {"binding", [](Session& s) { s.engine_binding = EngineBinding{.engine_id = "pi"}; },
       "invalid agent argument: invalid engine binding: invalid agent argument: engine session id "
       "is empty"},
      {"active run id", [](Session& s) { s.active_run_id = RunID("r 1"); },
       "invalid agent argument: invalid active run id"},
      {"queued last status",
       [](Session& s) {
         // The id is set as well, so the status word is the only thing wrong and the rule that
         // pairs the two is satisfied.
         s.last_run_id = RunID("r1");
         s.last_run_status = "queued";
       },
       "invalid agent argument: invalid last run status \"queued\""},
      {"status without id", [](Session& s) { s.last_run_status = "succeeded"; },
       "invalid agent argument: last run id and status must be set together"},
      {"active run not last",
       [](Session& s) {
         // The last run is a complete running pair, which leaves the differing ids as the only
         // fault.
         s.active_run_id = RunID("r2");
         s.last_run_id = RunID("r1");
         s.last_run_status = "running";
       },
       "invalid agent argument: active run does not match the running projection"},
      {"running without active run",
       [](Session& s) {
         // The reverse case: the last run claims to be running while active_run_id stays empty.
         s.last_run_id = RunID("r1");
         s.last_run_status = "running";
       },
       "invalid agent argument: running projection has no active run"},
      {"archived without time", [](Session& s) { s.status = "archived"; },
       "invalid agent argument: invalid archived session state"},
      {"active with archive time", [](Session& s) { s.archived_at = kT1; },
       "invalid agent argument: active session has an archive timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Fresh();
    c.mutate(s);
    Error err = s.Validate();
    EXPECT_EQ(err.Message(), c.error);
    // The sentinel is checked apart from the text, because callers tell errors apart with Is and
    // not by message.
    EXPECT_TRUE(Is(err, ErrInvalidArgument()));
  }
}

// Follows one run from start to finish, with refused calls in between that must leave no trace.
TEST(AgentSession, RunProjectionFollowsStartAndFinish) {
  Session s = Fresh();
  PLUVO_ASSERT_OK(s.StartRun(RunID(" run-1 "), kT1));
  EXPECT_EQ(s.active_run_id.String(), "run-1");
  EXPECT_EQ(s.last_run_status, kRunRunning);
  EXPECT_EQ(s.last_message, "Agent running");
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(s.updated_at, kT1);
  PLUVO_EXPECT_OK(s.Validate());

  // Kept untouched as the reference for the comparison after the refusals.
  const Session running = s;
  struct Refusal {
    std::string name;
    Error err;
    // Holds an address, which works because the accessors return references to long-lived
    // sentinels.
    const Error* sentinel;
    std::string message;
  };
  Session copy = running;
  // The calls run while the array is being built, from top to bottom and all on the same copy.
  // Were one of them to change the session, the rows below it would start from the wrong state and
  // the equality check after the loop would fail.
  const Refusal refusals[] = {
      {"second start", copy.StartRun(RunID("run-2"), kT2), &ErrActiveRun(),
       "agent session already has an active run: chat-1"},
      {"archive while running", copy.Archive(kT2), &ErrActiveRun(),
       "agent session already has an active run: chat-1"},
      {"finish another run", copy.FinishRun(RunID("run-2"), kRunSucceeded, "x", kT2),
       &ErrRunNotOwner(), "agent run does not own the session: active run is run-1, got run-2"},
      // The status is checked before the run id is looked at.
      {"finish as running", copy.FinishRun(RunID("bad id"), kRunRunning, "x", kT2),
       &ErrInvalidTransition(),
       "invalid agent lifecycle transition: run status \"running\" is not terminal"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(Is(r.err, *r.sentinel));
    EXPECT_EQ(r.err.Message(), r.message);
  }
  EXPECT_EQ(copy, running) << "a refused transition changed the session";

  // Shows that trimming comes before cutting: the two blanks go first and 1000 of the 1200 letters
  // remain. Cutting first would spend two bytes on the blanks and leave 998 letters.
  PLUVO_ASSERT_OK(s.FinishRun(RunID("run-1"), kRunFailed, "  " + std::string(1200, 'm'), kT2));
  EXPECT_TRUE(s.active_run_id.empty());
  EXPECT_EQ(s.last_run_status, kRunFailed);
  EXPECT_EQ(s.last_message, std::string(1000, 'm'));
  // Creation gives 1, the start 2 and the finish 3; the refused calls were made on the copy.
  EXPECT_EQ(s.revision, 3u);
  PLUVO_EXPECT_OK(s.Validate());
}

TEST(AgentSession, ArchiveAndRestoreAreIdempotentWithoutTouch) {
  Session s = Fresh();
  PLUVO_ASSERT_OK(s.Archive(kT1));
  EXPECT_EQ(s.status, kSessionArchived);
  EXPECT_EQ(s.archived_at, kT1);
  EXPECT_EQ(s.revision, 2u);
  PLUVO_EXPECT_OK(s.Validate());

  // The later time must be ignored: neither the revision nor updated_at may move when the session
  // is already archived.
  PLUVO_ASSERT_OK(s.Archive(kT2));
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(s.updated_at, kT1);

  Error start = s.StartRun(RunID("run-1"), kT2);
  EXPECT_TRUE(Is(start, ErrSessionArchived()));
  EXPECT_EQ(start.Message(), "agent session is archived: chat-1");

  PLUVO_ASSERT_OK(s.Restore(kT2));
  EXPECT_EQ(s.status, kSessionActive);
  EXPECT_FALSE(s.archived_at.has_value());
  EXPECT_EQ(s.revision, 3u);
  // Restoring an active session five seconds later is a no-op too, so updated_at stays at kT2.
  PLUVO_ASSERT_OK(s.Restore(kT2.Add(std::chrono::seconds(5))));
  EXPECT_EQ(s.revision, 3u);
  EXPECT_EQ(s.updated_at, kT2);

  Session fresh = Fresh();
  EXPECT_EQ(fresh.Archive(Time()).Message(), "invalid agent argument: archive time is zero");
  // The failed archive above left this session active. A status that is neither active nor
  // archived is then refused by both transitions, since neither knows how to leave it.
  fresh.status = "paused";
  EXPECT_EQ(fresh.Archive(kT1).Message(),
            "invalid agent lifecycle transition: cannot archive session in status \"paused\"");
  EXPECT_EQ(fresh.Restore(kT1).Message(),
            "invalid agent lifecycle transition: cannot restore session in status \"paused\"");
}

// Archive is not among the rows because it refuses a zero time.
TEST(AgentSession, ZeroTimeStillRaisesRevisionButKeepsUpdatedAt) {
  struct Case {
    std::string name;
    // Brings the session to the state the transition needs; its own effect on the revision is not
    // part of what is measured.
    Error (*prepare)(Session&);
    Error (*apply)(Session&);
  };
  auto none = [](Session&) { return Error(); };
  // FinishRun needs a run in flight and Restore an archived session, so these two prepare with a
  // real time. The title row reduces its Result<bool> to the error, to fit the common signature.
  const Case cases[] = {
      {"BindEngine", none, [](Session& s) { return s.BindEngine(Binding(), Time()); }},
      {"SetTitleIfEmpty", none,
       [](Session& s) { return s.SetTitleIfEmpty("Title", Time()).error(); }},
      {"StartRun", none, [](Session& s) { return s.StartRun(RunID("r1"), Time()); }},
      {"FinishRun", [](Session& s) { return s.StartRun(RunID("r1"), kT1); },
       [](Session& s) { return s.FinishRun(RunID("r1"), kRunCancelled, "", Time()); }},
      {"Restore", [](Session& s) { return s.Archive(kT1); },
       [](Session& s) { return s.Restore(Time()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Fresh();
    PLUVO_ASSERT_OK(c.prepare(s));
    // Read after prepare. For FinishRun the session is already at 2 here, and the expected value
    // is 3.
    const uint64_t revision = s.revision;
    const Time updated = s.updated_at;
    PLUVO_ASSERT_OK(c.apply(s));
    EXPECT_EQ(s.revision, revision + 1);
    EXPECT_EQ(s.updated_at, updated);
  }
}

TEST(AgentSession, TitleIsSetOnceAndCutByBytes) {
  Session s = Fresh();
  Result<bool> blank = s.SetTitleIfEmpty("   ", kT1);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "invalid agent argument: session title is empty");

  // One character encoded in three UTF-8 bytes, used to put the size limit in the middle of a
  // character.
  const std::string three_byte = "\xe4\xb8\xad";
  std::string title = std::string(198, 't') + three_byte;  // 201 bytes: the character goes
  EXPECT_THAT(s.SetTitleIfEmpty(title, kT1), testsupport::IsOkAndHolds(true));
  // The cut falls back to the last whole character, so the title ends at 198 bytes and holds no
  // broken sequence.
  EXPECT_EQ(s.title, std::string(198, 't'));
  EXPECT_EQ(s.revision, 2u);

  // False is a success that changed nothing: title, revision and timestamp stay as the first call
  // left them.
  EXPECT_THAT(s.SetTitleIfEmpty("Another", kT2), testsupport::IsOkAndHolds(false));
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(s.updated_at, kT1);
  // A blank title fails even on a titled session.
  EXPECT_FALSE(s.SetTitleIfEmpty(" ", kT2).ok());
}

TEST(AgentSession, BindEngineTrimsAllButTheConfigurationAndCloneIsDeep) {
  Session s = Fresh();
  EngineBinding given = Binding();
  given.engine_id = "  pi  ";
  // Blanks in the configuration id must survive, unlike those in the engine id.
  given.configuration_id = "  cfg  ";
  PLUVO_ASSERT_OK(s.BindEngine(given, kT1));
  ASSERT_TRUE(s.engine_binding.has_value());
  EXPECT_EQ(s.engine_binding->engine_id, "pi");
  EXPECT_EQ(s.engine_binding->configuration_id, "  cfg  ");

  // The digest is blank rather than missing, which proves that trimming runs before validation.
  // The earlier binding must still be in place after the refusal.
  EngineBinding no_digest = Binding();
  no_digest.instruction_digest = "  ";
  Error err = s.BindEngine(no_digest, kT2);
  EXPECT_EQ(err.Message(), "invalid agent argument: engine instruction digest is empty");
  EXPECT_EQ(s.engine_binding->instruction_digest, "sha256:abc");

  // Archiving fills archived_at, so the clone has both optional fields to change. Writing through
  // them must not reach the original.
  PLUVO_ASSERT_OK(s.Archive(kT2));
  Session clone = s.Clone();
  clone.engine_binding->engine_id = "other";
  *clone.archived_at = kT0;
  EXPECT_EQ(s.engine_binding->engine_id, "pi");
  EXPECT_EQ(s.archived_at, kT2);
}

TEST(AgentSession, AssertProjectNamesTheSessionsOwnProject) {
  Session s = Fresh();
  // Blanks around the argument are trimmed before comparing, so this counts as the session's own
  // project.
  PLUVO_EXPECT_OK(s.AssertProject(ProjectID(" global ")));
  Error err = s.AssertProject(ProjectID("p2"));
  EXPECT_TRUE(Is(err, ErrProjectMismatch()));
  EXPECT_EQ(err.Message(),
            "agent session project mismatch: session chat-1 belongs to project global");
  // An empty project fails as a bad argument before any comparison, so the message does not
  // mention the session's project.
  EXPECT_EQ(s.AssertProject(ProjectID("")).Message(),
            "invalid agent argument: project id is empty");
}

}  // namespace
}  // namespace pluvo::agent
