/*
 * Checks the behaviour that callers of operation records depend on: plan building, step progress,
 * log cleaning and capping, line splitting, JSON output and blocker errors. The tests run in
 * memory and pass fixed time points wherever a time is compared, so results do not depend on the
 * clock. Plans come from InstallationPlan or RemovalPlan and are then moved by
 * UpdateInstallationSteps, while log text goes through CleanInstallationLogMessage,
 * AppendInstallationLog or the line writer. Titles, labels and placeholder texts are compared
 * literally, so a change of wording in the implementation has to be made here too.
 */
#include "packages/runtime/records/installation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"

namespace pluvo::runtime::records {
namespace {

// Reduces a plan to its phases, so one vector comparison checks both which steps exist and their
// order.
std::vector<std::string> Phases(const std::vector<InstallationStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.phase);
  return out;
}

// The marker for a missing phase differs from the expected titles, so a dropped step shows up as a
// readable mismatch and not as an empty title.
std::string TitleOf(const std::vector<InstallationStep>& steps, std::string_view phase) {
  for (const auto& s : steps) {
    if (s.phase == phase) return s.title;
  }
  return "<absent>";
}

// One flag can add several steps: toolchain alone brings both "engine" and "environment". The last
// case sets git together with external and still expects neither "git" nor "source", so a local
// source overrides the git flag.
TEST(InstallationPlanTest, FlagsKeepTheirStepsInTableOrder) {
  struct Case {
    PlanFlags flags;
    std::vector<std::string> phases;
  };
  const std::vector<Case> cases = {
      {{}, {"validating", "source", "detecting", "registering", "complete"}},
      {{.git = true, .toolchain = true, .commands = true, .services = true},
       {"validating", "git", "source", "detecting", "engine", "environment", "commands",
        "supervisor", "registering", "complete"}},
      {{.toolchain = true},
       {"validating", "source", "detecting", "engine", "environment", "registering", "complete"}},
      {{.external = true, .git = true, .toolchain = true, .commands = true, .services = true},
       {"validating", "detecting", "engine", "environment", "commands", "supervisor", "registering",
        "complete"}},
  };
  for (const auto& c : cases) {
    const auto steps = InstallationPlan(c.flags);
    EXPECT_EQ(Phases(steps), c.phases);
    for (const auto& s : steps) {
      // The id repeats the phase, so a step can be found by either, and a fresh plan carries no
      // times.
      EXPECT_EQ(s.id, s.phase);
      EXPECT_EQ(s.state, "pending");
      EXPECT_FALSE(s.started_at || s.finished_at);
    }
  }
}

TEST(InstallationPlanTest, TitlesForALocalSourceAndForRemoval) {
  EXPECT_EQ(TitleOf(InstallationPlan({}), "registering"), "注册本地服务");
  EXPECT_EQ(TitleOf(InstallationPlan({.external = true}), "registering"), "关联本地源码");
  EXPECT_EQ(TitleOf(InstallationPlan({.external = true}), "validating"), "检查本地源码");
  // Update changes the "registering" title only in combination with external; the next check shows
  // that update alone keeps the ordinary title.
  EXPECT_EQ(TitleOf(InstallationPlan({.external = true, .update = true}), "registering"),
            "更新本地运行环境");
  EXPECT_EQ(TitleOf(InstallationPlan({.update = true}), "registering"), "注册本地服务");

  const auto local = RemovalPlan(true);
  EXPECT_EQ(Phases(local), (std::vector<std::string>{"removal-validating", "removal-stopping",
                                                     "removal-staging", "removal-unregistering",
                                                     "removal-cleaning", "removal-complete"}));
  EXPECT_EQ(TitleOf(local, "removal-stopping"), "停止相关进程");
  EXPECT_EQ(TitleOf(local, "removal-complete"), "完成解除关联");
  EXPECT_EQ(TitleOf(RemovalPlan(false), "removal-staging"), "释放程序目录");
}

// Two reports drive this plan: "git" at t1 - 1s, then "commands" at t1. The first closes
// "validating" at t1 - 1s. The second closes everything from "git" to "environment" at t1,
// although the steps between them were never reported. Such skipped steps get an end time without
// a start time, so code that computes durations must allow for a missing started_at.
TEST(UpdateInstallationStepsTest, PassedStepsSucceedWithOneEndTime) {
  const WallTime t1 = WallTime{} + std::chrono::hours(1);
  const WallTime t2 = t1 + std::chrono::seconds(5);
  Installation rec;
  rec.steps = InstallationPlan({.git = true, .toolchain = true, .commands = true});
  UpdateInstallationSteps(rec, "git", t1 - std::chrono::seconds(1));
  UpdateInstallationSteps(rec, "commands", t1);
  for (const auto& s : rec.steps) {
    if (s.phase == "commands") {
      EXPECT_EQ(s.state, "running");
      EXPECT_EQ(s.started_at, t1);
      EXPECT_FALSE(s.finished_at);
    } else if (s.phase == "registering" || s.phase == "complete") {
      EXPECT_EQ(s.state, "pending") << s.phase;
    } else {
      EXPECT_EQ(s.state, "succeeded") << s.phase;
      EXPECT_EQ(s.finished_at, s.phase == "validating" ? t1 - std::chrono::seconds(1) : t1)
          << s.phase;
      // Only the reported step has a start time.
      EXPECT_EQ(s.started_at.has_value(), s.phase == "git") << s.phase;
    }
  }

  // The services flag was not set, so "supervisor" has no step here. The whole vector is compared,
  // which also catches a changed time on a step whose state stayed the same.
  const auto before = rec.steps;
  UpdateInstallationSteps(rec, "supervisor", t2);  // not in this plan
  EXPECT_EQ(rec.steps, before);

  UpdateInstallationSteps(rec, "commands", t2);  // the start time stays
  // Index 6 is "commands": validating, git, source, detecting, engine and environment come before
  // it. Reporting the running phase again at t2 must not restart its clock, so t1 remains.
  EXPECT_EQ(rec.steps[6].started_at, t1);

  // A final phase starts and ends in the same call, hence t2 for both times, and "registering" is
  // closed on the way.
  UpdateInstallationSteps(rec, "complete", t2);
  for (const auto& s : rec.steps) EXPECT_EQ(s.state, "succeeded") << s.phase;
  EXPECT_EQ(rec.steps.back().started_at, t2);
  EXPECT_EQ(rec.steps.back().finished_at, t2);
}

TEST(CleanInstallationLogMessageTest, HidesCredentialsAndControlBytes) {
  // Key matching ignores case and accepts "=" or ":" as separator, and the replacement keeps the
  // key as written. The title escape is tested with both endings, BEL and ESC backslash. The
  // literal is split before "done" because a hex escape would otherwise take the "d" as another
  // digit, and the NUL case passes its length of 7 because the text would otherwise end at the
  // NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://u:p@h password=abc", "https://***@h password=***"},
      {"HTTP://user@host/x?Token=t1&b=2", "HTTP://***@host/x?Token=***&b=2"},
      {"api-key: k1 apikey=k2 secret:s", "api-key: *** apikey=*** secret:***"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {"\x1b[31mred\x1b[0m \x1b]0;title\x07"
       "done",
       "red done"},
      {std::string("  a\0b \t", 7), "ab"},
      {" \x1b[2K \x1b]8;;x\x1b\\ ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanInstallationLogMessage(in), want) << in;
}

// The limit is inclusive: 4000 characters pass untouched, while 4001 become 4000 plus the
// ellipsis, 4001 characters in all. The wide character takes three bytes in UTF-8, so 4000 of them
// are 12000 bytes; counting bytes would cut far too early and could split a character.
TEST(CleanInstallationLogMessageTest, CutsAtCharactersNotBytes) {
  EXPECT_EQ(CleanInstallationLogMessage(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(CleanInstallationLogMessage(std::string(4001, 'x')), std::string(4000, 'x') + "\u2026");
  std::string wide;
  for (int i = 0; i < 4001; ++i) wide += "\u56fe";
  std::string kept;
  for (int i = 0; i < 4000; ++i) kept += "\u56fe";
  EXPECT_EQ(CleanInstallationLogMessage(wide), kept + "\u2026");
}

// Of four appends two survive. The first loses its own seq 77 for 1 and gets the default source
// and stream. The second equals it once those defaults and the trimming are applied, so it is a
// repeat. The third is empty after cleaning. The fourth has the same message but another stream,
// so it counts as new and keeps the timestamp it was given.
TEST(AppendInstallationLogTest, DefaultsRepeatsAndNumbering) {
  const WallTime now = WallTime{} + std::chrono::hours(3);
  const WallTime given = now - std::chrono::minutes(1);
  Installation rec;
  AppendInstallationLog(rec, {.seq = 77, .message = " hello "}, now);
  AppendInstallationLog(rec, {.source = "Runtime", .stream = "system", .message = "hello"}, now);
  AppendInstallationLog(rec, {.message = "\x1b[0m  "}, now);
  AppendInstallationLog(rec, {.timestamp = given, .stream = "stderr", .message = "hello"}, now);
  ASSERT_EQ(rec.logs.size(), 2u);
  EXPECT_EQ(rec.logs[0].seq, 1);
  EXPECT_EQ(rec.logs[0].source, "Runtime");
  EXPECT_EQ(rec.logs[0].stream, "system");
  EXPECT_EQ(rec.logs[0].message, "hello");
  EXPECT_EQ(rec.logs[0].timestamp, now);
  EXPECT_EQ(rec.logs[1].seq, 2);
  EXPECT_EQ(rec.logs[1].stream, "stderr");
  EXPECT_EQ(rec.logs[1].timestamp, given);
}

TEST(AppendInstallationLogTest, KeepsTheNewest400AndCountsOn) {
  Installation rec;
  for (int i = 1; i <= 401; ++i) {
    AppendInstallationLog(rec, {.message = "line " + std::to_string(i)});
  }
  ASSERT_EQ(rec.logs.size(), 400u);
  EXPECT_EQ(rec.logs.front().seq, 2);
  EXPECT_EQ(rec.logs.front().message, "line 2");
  EXPECT_EQ(rec.logs.back().seq, 401);
  EXPECT_EQ(rec.logs.back().message, "line 401");
}

TEST(InstallationLineWriterTest, LineEndsAndFlush) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  };
  // In "a\r\nb" the carriage return ends "a" and the line feed then ends an empty line, which
  // yields no entry. The last case splits "token=zz" across two writes: the pieces must be joined
  // before cleaning, or the credential would not be recognised.
  const std::vector<Case> cases = {
      {{"a\r\nb"}, {"a", "b"}},
      {{"\n\n\n"}, {}},
      {{"10%\r20%\r", "30%"}, {"10%", "20%", "30%"}},
      {{"par", "tial tok", "en=zz\nnext"}, {"partial token=***", "next"}},
  };
  for (const auto& c : cases) {
    std::vector<InstallationLogEntry> got;
    InstallationLineWriter w("Git", "stderr", [&](InstallationLogEntry e) { got.push_back(e); });
    for (const auto& bytes : c.writes) EXPECT_EQ(w.Write(bytes), bytes.size());
    w.Flush();
    w.Flush();  // nothing pending any more
    std::vector<std::string> lines;
    for (const auto& e : got) {
      EXPECT_EQ(e.source, "Git");
      EXPECT_EQ(e.stream, "stderr");
      // The writer leaves seq at 0; numbers are given when an entry is appended to a record.
      EXPECT_EQ(e.seq, 0);
      lines.push_back(e.message);
    }
    EXPECT_EQ(lines, c.lines);
  }
  // A null reporter is allowed: output is discarded, yet the full byte count is still returned.
  InstallationLineWriter dropped("Git", "stderr", nullptr);
  EXPECT_EQ(dropped.Write("x\ny"), 3u);
  dropped.Flush();
}

// The start time is 1800000000 seconds after the epoch, 2027-01-15T08:00:00 UTC, plus 5 ms, which
// appears as ".005". Unset fields such as projectId, history, the blocker's path and finishedAt
// must be absent, not null or empty.
TEST(InstallationJsonTest, KeysInOrderWithEmptyOnesLeftOut) {
  const WallTime t =
      WallTime{} + std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(5);
  Installation rec{.id = "0123456789abcdef",
                   .kind = "uninstall",
                   .state = "failed",
                   .progress = {.phase = "removal-staging", .message = "m"},
                   .error = "busy",
                   .error_code = "files_in_use",
                   .blockers = {{.name = "python", .pid = 7}},
                   .started_at = t,
                   .updated_at = t};
  rec.steps = RemovalPlan(false);
  // One step is enough to check the step format and keeps the expected text short.
  rec.steps.resize(1);
  AppendInstallationLog(rec, {.message = "x"}, t);
  EXPECT_EQ(json::MarshalChecked(rec).value(),
            R"({"id":"0123456789abcdef","kind":"uninstall","state":"failed",)"
            R"("progress":{"phase":"removal-staging","message":"m"},)"
            R"("steps":[{"id":"removal-validating","phase":"removal-validating",)"
            R"("title":"检查卸载条件","state":"pending"}],)"
            R"("logs":[{"seq":1,"timestamp":"2027-01-15T08:00:00.005Z","source":"Runtime",)"
            R"("stream":"system","message":"x"}],"error":"busy","errorCode":"files_in_use",)"
            R"("blockers":[{"name":"python","pid":7}],"startedAt":"2027-01-15T08:00:00.005Z",)"
            R"("updatedAt":"2027-01-15T08:00:00.005Z"})");
}

TEST(ProjectRemovalBlockerTest, LogLineAndError) {
  // A zero pid and an empty path drop their parts of the line, so a default blocker shows just the
  // placeholder name.
  const std::vector<std::pair<ProjectRemovalBlocker, std::string>> cases = {
      {{.name = "python", .pid = 42, .path = "/rt/projects/demo"},
       "目录占用进程：python (PID 42)，打开目录：/rt/projects/demo"},
      {{}, "目录占用进程：未知进程"},
      {{.name = "node", .path = "/x"}, "目录占用进程：node，打开目录：/x"},
  };
  for (const auto& [blocker, want] : cases) EXPECT_EQ(FormatProjectRemovalBlocker(blocker), want);

  const Error cause("rename: device busy");
  const Error err = MakeProjectRemovalBlockedError(cause, {{.name = "python", .pid = 42}});
  EXPECT_EQ(err.Message(), "rename: device busy");
  EXPECT_TRUE(Is(err, cause));
  // The extra "remove:" layer shows that the typed error, with its blockers, can still be found
  // after a caller wraps it again.
  const auto* blocked = As<ProjectRemovalBlockedError>(Errorf("remove: %w", err));
  ASSERT_NE(blocked, nullptr);
  ASSERT_EQ(blocked->blockers.size(), 1u);
  EXPECT_EQ(blocked->blockers[0].pid, 42u);
  EXPECT_EQ(MakeProjectRemovalBlockedError(Error(), {}).Message(), "project removal is blocked");

  EXPECT_EQ(OperationKindLabel("detach"), "解除关联");
  EXPECT_EQ(OperationKindLabel("attach"), "本地源码安装");
  EXPECT_EQ(OperationKindLabel("whatever"), "安装");
}

}  // namespace
}  // namespace pluvo::runtime::records
