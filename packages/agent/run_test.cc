/*
 * Pins down how a run moves between statuses, what Validate refuses and how an engine checkpoint
 * is checked and written as JSON. The two Validate tables start from a sound object built by
 * Queued or Checkpoint, change it through a function and compare the whole error text, so the
 * wording is part of what is tested. The instants kT0, kT1 and kT2 lie in rising order, with
 * creation at kT0.
 */
#include "packages/agent/run.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/agent/errors.h"
#include "packages/agent/testing/fixtures.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace {

using agenttest::Binding;
using agenttest::kT0;
using agenttest::kT1;
using agenttest::kT2;

// A queued run at revision 1, created at kT0. The blanks around the id are there for NewRun to
// remove, which the lifecycle test checks.
agent::Run Queued() {
  Result<agent::Run> run =
      NewRun(RunID(" run-1 "), SessionID("chat-1"), ProjectID("p1"), "sha256:d", kT0);
  EXPECT_TRUE(run.ok()) << run.error().Message();
  return *run;
}

// Passes validation as it stands, so a case that spoils one field fails for that field alone.
EngineCheckpoint Checkpoint() {
  return EngineCheckpoint{
      .binding = EngineBinding{.engine_id = "pi", .session_id = "es", .instruction_digest = "d"},
      .turn_id = "turn-1",
      .metadata = json::Raw(R"({"cursor":7})")};
}

TEST(AgentRun, LifecycleMovesOnlyForward) {
  agent::Run run = Queued();
  EXPECT_EQ(run.id.String(), "run-1");
  EXPECT_EQ(run.status, kRunQueued);
  EXPECT_EQ(run.revision, 1u);
  PLUVO_EXPECT_OK(run.Validate());

  PLUVO_ASSERT_OK(run.Start(kT1));
  PLUVO_ASSERT_OK(run.Start(kT2));  // already running: no change
  // One Start counted: 1 became 2, and the repeat neither raised it nor moved started_at to kT2.
  EXPECT_EQ(run.revision, 2u);
  EXPECT_EQ(run.started_at, kT1);

  PLUVO_ASSERT_OK(run.Cancel("stopped", kT2));
  EXPECT_EQ(run.revision, 3u);
  // The repeated Cancel returns success before writing anything, so the first message stays.
  PLUVO_ASSERT_OK(run.Cancel("again", kT2));
  EXPECT_EQ(run.revision, 3u);
  EXPECT_EQ(run.message, "stopped");

  // Kept to compare the whole run after the two refusals: neither may touch any field.
  const agent::Run cancelled = run;
  Error fail = run.Fail("late", kT2);
  EXPECT_TRUE(Is(fail, ErrInvalidTransition()));
  EXPECT_EQ(fail.Message(),
            "invalid agent lifecycle transition: cannot move run from \"cancelled\" to \"failed\"");
  EXPECT_EQ(run.Start(kT2).Message(),
            "invalid agent lifecycle transition: cannot start run in status \"cancelled\"");
  EXPECT_EQ(run, cancelled);
  PLUVO_EXPECT_OK(run.Validate());
}

TEST(AgentRun, FinishFromQueuedAndRefusals) {
  agent::Run run = Queued();
  // Success needs a running run; cancelling does not, as the later Cancel from queued shows.
  Error succeed = run.Succeed("x", kT1);
  EXPECT_EQ(succeed.Message(),
            "invalid agent lifecycle transition: cannot succeed run in status \"queued\"");
  EXPECT_EQ(run.Cancel("x", Time()).Message(),
            "invalid agent argument: run completion time is zero");
  EXPECT_EQ(run.Start(Time()).Message(), "invalid agent argument: run start time is zero");
  // All three refusals left the run at its first revision, so the Cancel below still starts from
  // queued.
  EXPECT_EQ(run.revision, 1u);

  // One byte more than is kept: 1001 go in, 1000 stay, and the call succeeds rather than refusing
  // the text.
  PLUVO_ASSERT_OK(run.Cancel(std::string(1001, 'c'), kT1));
  EXPECT_FALSE(run.started_at.has_value());
  EXPECT_EQ(run.message.size(), 1000u);
  PLUVO_EXPECT_OK(run.Validate());

  agent::Run odd = Queued();
  // Set by hand, since no transition leads to it. It is neither terminal nor queued nor running,
  // so Finish gets past its earlier checks and refuses at the last status check.
  odd.status = "paused";
  EXPECT_EQ(odd.Fail("x", kT1).Message(),
            "invalid agent lifecycle transition: cannot finish run in status \"paused\"");
}

TEST(AgentRun, NewRunRefusals) {
  struct Case {
    std::string name;
    RunID id;
    std::string digest;
    Time now;
    std::string error;
  };
  const Case cases[] = {
      {"run id", RunID(""), "d", kT0, "invalid agent argument: run id is empty"},
      {"digest", RunID("r"), "", kT0, "invalid agent argument: prompt digest is empty"},
      {"time", RunID("r"), "d", Time(), "invalid agent argument: run time is zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<agent::Run> got = NewRun(c.id, SessionID("s"), ProjectID("p"), c.digest, c.now);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(AgentRun, ValidateNamesTheFirstBrokenInvariant) {
  struct Case {
    std::string name;
    void (*mutate)(agent::Run&);
    std::string error;
  };
  // The mutations capture nothing, so they convert to plain function pointers. Each is applied to
  // a fresh queued run, and no row affects the next.
  const Case cases[] = {
      {"checkpoint first",
       [](agent::Run& r) {
         // Two rules broken at once: the empty run id goes unreported because the checkpoint is
         // checked first.
         r.id = RunID("");
         r.execution = Checkpoint();
         r.execution->turn_id = " turn-1";
       },
       "invalid agent argument: invalid engine turn id"},
      {"session id", [](agent::Run& r) { r.session_id = SessionID("s\x01"); },
       "invalid agent argument: invalid session id"},
      {"status", [](agent::Run& r) { r.status = "done"; },
       "invalid agent argument: unsupported run status \"done\""},
      {"digest with blanks", [](agent::Run& r) { r.prompt_digest = " d"; },
       "invalid agent argument: invalid prompt digest"},
      {"revision", [](agent::Run& r) { r.revision = 0; },
       "invalid agent argument: invalid run revision or creation time"},
      {"start before creation",
       [](agent::Run& r) { r.started_at = kT0.Add(-std::chrono::seconds(1)); },
       "invalid agent argument: invalid run start time"},
      {"completion before start",
       [](agent::Run& r) {
         // The run is still queued, which also forbids these times, but the ordering check comes
         // earlier and is the one reported.
         r.started_at = kT2;
         r.completed_at = kT1;
       },
       "invalid agent argument: invalid run completion time"},
      {"queued with start", [](agent::Run& r) { r.started_at = kT1; },
       "invalid agent argument: queued run has lifecycle timestamps"},
      {"running without start", [](agent::Run& r) { r.status = "running"; },
       "invalid agent argument: invalid running run timestamps"},
      {"succeeded without start",
       [](agent::Run& r) {
         // The completion time is given so that only the start is missing.
         r.status = "succeeded";
         r.completed_at = kT1;
       },
       "invalid agent argument: succeeded run lacks lifecycle timestamps"},
      {"failed without completion", [](agent::Run& r) { r.status = "failed"; },
       "invalid agent argument: terminal run lacks completion time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent::Run run = Queued();
    c.mutate(run);
    Error err = run.Validate();
    EXPECT_EQ(err.Message(), c.error);
    // The added text wraps the sentinel, so callers can still test for the kind of error.
    EXPECT_TRUE(Is(err, ErrInvalidArgument()));
  }
}

TEST(AgentEngineCheckpoint, ValidatesBindingTurnAndMetadata) {
  struct Case {
    std::string name;
    void (*mutate)(EngineCheckpoint&);
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"as built", [](EngineCheckpoint&) {}, ""},
      {"blanks around engine ids tolerated",
       [](EngineCheckpoint& c) { c.binding.engine_id = " pi "; }, ""},
      {"empty metadata", [](EngineCheckpoint& c) { c.metadata = json::Raw(); }, ""},
      {"metadata of exactly 1 MiB",
       [](EngineCheckpoint& c) {
         // The limit counts the quotes: 1048574 letters and 2 quotes make 1048576 bytes.
         c.metadata = json::Raw("\"" + std::string((1 << 20) - 2, 'm') + "\"");
       },
       ""},
      {"metadata one byte over",
       [](EngineCheckpoint& c) {
         // 1048575 letters and 2 quotes make 1048577 bytes, the smallest size over the limit. The
         // text is still valid JSON, so size alone refuses it.
         c.metadata = json::Raw("\"" + std::string((1 << 20) - 1, 'm') + "\"");
       },
       "invalid agent argument: invalid engine checkpoint metadata"},
      {"metadata not JSON", [](EngineCheckpoint& c) { c.metadata = json::Raw("{"); },
       "invalid agent argument: invalid engine checkpoint metadata"},
      {"metadata with trailing data", [](EngineCheckpoint& c) { c.metadata = json::Raw("1 2"); },
       "invalid agent argument: invalid engine checkpoint metadata"},
      {"turn with blanks", [](EngineCheckpoint& c) { c.turn_id = "turn-1 "; },
       "invalid agent argument: invalid engine turn id"},
      {"no digest", [](EngineCheckpoint& c) { c.binding.instruction_digest = ""; },
       "invalid agent argument: engine instruction digest is empty"},
      {"no engine", [](EngineCheckpoint& c) { c.binding.engine_id = ""; },
       "invalid agent argument: engine id is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineCheckpoint checkpoint = Checkpoint();
    c.mutate(checkpoint);
    // Success has an empty message, which lets one comparison serve both passing and failing rows.
    EXPECT_EQ(checkpoint.Validate().Message(), c.error);
  }
}

TEST(AgentEngineCheckpoint, JSONFormKeepsBindingKeysAndOmitsEmptyFields) {
  EngineCheckpoint full = Checkpoint();
  // Empty binding fields are still written, as ConfigurationID and RuntimeRoute show.
  EXPECT_THAT(json::MarshalChecked(full),
              testsupport::IsOkAndHolds(
                  R"({"binding":{"ConfigurationID":"","EngineID":"pi","SessionID":"es",)"
                  R"("InstructionDigest":"d","RuntimeRoute":""},"turnId":"turn-1",)"
                  R"("metadata":{"cursor":7}})"));
  // With both fields emptied, the keys turnId and metadata vanish instead of appearing with empty
  // values.
  EngineCheckpoint bare = full;
  bare.turn_id.clear();
  bare.metadata = json::Raw();
  EXPECT_THAT(json::MarshalChecked(bare),
              testsupport::IsOkAndHolds(
                  R"({"binding":{"ConfigurationID":"","EngineID":"pi","SessionID":"es",)"
                  R"("InstructionDigest":"d","RuntimeRoute":""}})"));
  EXPECT_THAT(json::MarshalChecked(std::optional<EngineCheckpoint>()),
              testsupport::IsOkAndHolds("null"));

  EngineCheckpoint back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*json::MarshalChecked(full), &back));
  EXPECT_EQ(back, full);
}

TEST(AgentRun, CloneSharesNothing) {
  agent::Run run = Queued();
  PLUVO_ASSERT_OK(run.Start(kT1));
  run.execution = Checkpoint();
  agent::Run clone = run.Clone();
  // The checkpoint and the start time are optionals held by value, so changes made through the
  // clone must not show in the run it was copied from.
  clone.execution->metadata = json::Raw("[]");
  clone.execution->binding.engine_id = "other";
  *clone.started_at = kT2;
  EXPECT_EQ(run.execution->metadata.text(), R"({"cursor":7})");
  EXPECT_EQ(run.execution->binding.engine_id, "pi");
  EXPECT_EQ(run.started_at, kT1);
}

}  // namespace
}  // namespace pluvo::agent
