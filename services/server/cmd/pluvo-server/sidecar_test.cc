/*
 * Checks the exact text of the sidecar lines and when the migration line is repeated. The line
 * tests encode a fixed identity and compare the result as text or as parsed JSON. The progress
 * tests print into a string stream and drive the repeating thread with a manual clock, so an
 * interval passes only when a test advances it. The stream has no lock of its own, so a test reads
 * it only while the thread is waiting on the clock, or is stopped or never started.
 */
#include "services/server/cmd/pluvo-server/sidecar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::cmd {
namespace {

using namespace std::chrono_literals;

// The expected strings in the tests below spell out these values, so a change here has to be made
// there too.
BuildIdentity Build() {
  BuildIdentity build;
  build.runtime_version = "0.1.20";
  build.build_id = "0123456789abcdef0123456789abcdef01234567";
  build.protocol_major = 1;
  build.database.migration_from_versions = {3, 4};
  build.database.migration_plan_digest = "digest";
  build.database.version = 25;
  build.database.minimum_readable_version = 25;
  build.database.maximum_readable_version = 25;
  return build;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. An unfinished last line would be
// counted as well.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SidecarLinesTest, ReadinessLineCarriesTheIdentityInOrderOnOneLine) {
  Result<SidecarRuntimeIdentity> identity =
      SidecarRuntimeIdentityFromAddress("[::1]:43123", Build());
  PLUVO_ASSERT_OK(identity);
  identity->storage.workspace_root = "/w\n<x>";
  identity->storage.scope = "s";
  Result<std::string> line = SidecarReadinessLine(*identity);
  PLUVO_ASSERT_OK(line);
  EXPECT_EQ(line->find('\n'), std::string::npos);
  // Comparing the whole text also pins the key order and shows that empty storage fields are
  // written, not left out.
  EXPECT_EQ(*line,
            "QUORVEL_SIDECAR_READY "
            R"({"storage":{"version":1,"workspaceRoot":"/w\n\u003cx\u003e","scope":"s",)"
            R"("sessionData":"","rendererProfile":"","browserRoot":"","browserProfile":""},)"
            R"("runtimeVersion":"0.1.20","buildId":"0123456789abcdef0123456789abcdef01234567",)"
            R"("protocolMajor":1,"database":{"migrationFromVersions":[3,4],)"
            R"("migrationPlanDigest":"digest","version":25,"minimumReadableVersion":25,)"
            R"("maximumReadableVersion":25},"origin":"http://[::1]:43123","port":43123})");
}

TEST(SidecarLinesTest, MigrationLineLeavesOutAnEmptyRole) {
  struct Case {
    SidecarMigrationState state;
    std::string tail;
  };
  const Case cases[] = {
      {{"copying", "workspace"}, R"("phase":"copying","role":"workspace"})"},
      {{"business-writes-allowed", ""}, R"("phase":"business-writes-allowed"})"},
  };
  for (const Case& c : cases) {
    Result<std::string> line = SidecarMigrationLine(Build(), c.state);
    PLUVO_ASSERT_OK(line);
    // rfind with position 0 can match only at the start, so this is a prefix check. It has to hold
    // before the prefix is cut off for parsing.
    ASSERT_EQ(line->rfind(kSidecarMigrationPrefix, 0), 0u);
    // Compared as text because the parsed object sorts its keys; the closing brace in the tail
    // proves that nothing follows phase or role.
    EXPECT_EQ(line->substr(line->size() - c.tail.size()), c.tail) << *line;
    nlohmann::json doc = nlohmann::json::parse(line->substr(strlen(kSidecarMigrationPrefix)));
    EXPECT_EQ(doc["buildId"], Build().build_id);
    EXPECT_EQ(doc["protocolMajor"], 1);
    EXPECT_EQ(doc["database"]["version"], 25);
    EXPECT_EQ(doc.contains("role"), !c.state.role.empty());
  }
  Result<std::string> line = SidecarMigrationLine(Build(), {"p", "r"});
  PLUVO_ASSERT_OK(line);
  EXPECT_EQ(line->rfind(R"(QUORVEL_SIDECAR_MIGRATION {"buildId":)", 0), 0u) << *line;
}

TEST(SidecarMigrationProgressTest, DisabledPrintsNothingAndStartsNoTicker) {
  std::ostringstream out;
  testsupport::ManualClock clock;
  SidecarMigrationProgress progress =
      NewSidecarMigrationProgress(false, Build(), &out, 10ms, clock);
  progress.report({"copying", "workspace"});
  EXPECT_EQ(clock.Waiters(), 0u);  // nothing waits for a tick
  // One second is a hundred intervals of 10 ms, so a running ticker would have had its chance to
  // print.
  clock.Advance(1s);
  progress.stop();
  EXPECT_EQ(out.str(), "");
}

// The ticker reaches its next wait only after it has written the line of the tick before,
// so waiting for it makes the count of lines exact.
void Tick(testsupport::ManualClock& clock, std::chrono::milliseconds interval) {
  // The thread must have set its deadline before the clock moves. Otherwise it would count the
  // interval from the advanced time and miss this tick.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(interval);
  ASSERT_TRUE(clock.AwaitWaiters(1));
}

TEST(SidecarMigrationProgressTest, NoReportMeansNoLineWhateverTheTicks) {
  std::ostringstream out;
  testsupport::ManualClock clock;
  SidecarMigrationProgress progress = NewSidecarMigrationProgress(true, Build(), &out, 5ms, clock);
  // An ASSERT inside Tick returns only from Tick; this wrapper makes its failure end the test as
  // well.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Tick(clock, 5ms));
  progress.stop();
  EXPECT_EQ(out.str(), "");
}

TEST(SidecarMigrationProgressTest, ReportPrintsAtOnceAndTicksRepeatTheLatest) {
  std::ostringstream out;
  testsupport::ManualClock clock;
  SidecarMigrationProgress progress = NewSidecarMigrationProgress(true, Build(), &out, 40ms, clock);
  // Reports are written on the calling thread, so two lines are there before the clock has moved
  // at all.
  progress.report({"copying", "workspace"});
  progress.report({"validated", "settings"});
  ASSERT_EQ(Lines(out.str()).size(), 2u) << out.str();

  // Short of the interval nothing repeats; each full interval repeats the latest once.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // 39 ms leaves the 40 ms deadline 1 ms away; the next advance reaches it exactly and brings the
  // third line, and the Tick after it the fourth.
  clock.Advance(39ms);
  EXPECT_EQ(Lines(out.str()).size(), 2u) << out.str();
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  ASSERT_NO_FATAL_FAILURE(Tick(clock, 40ms));
  // Stop joins the thread, so the text read below can no longer change behind the test.
  progress.stop();
  progress.stop();  // a second stop does nothing
  EXPECT_EQ(clock.Waiters(), 0u);

  std::vector<std::string> lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 4u) << out.str();  // two reports, then two ticks
  EXPECT_NE(lines[0].find(R"("phase":"copying","role":"workspace"})"), std::string::npos);
  // Entries 1 to 3 are the second report and its two repeats; "copying" must not return once it
  // was replaced.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(kSidecarMigrationPrefix, 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(R"("phase":"validated","role":"settings"})"), std::string::npos)
        << lines[i];
  }

  // After the stop a report still prints once, and nothing repeats it.
  progress.report({"business-writes-allowed", ""});
  // 25 intervals of 40 ms pass here, yet the count below grows only from four to five, by the
  // report itself.
  clock.Advance(1s);
  EXPECT_EQ(clock.Waiters(), 0u);
  lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 5u) << out.str();
  EXPECT_NE(lines.back().find(R"("phase":"business-writes-allowed"})"), std::string::npos);
}

}  // namespace
}  // namespace pluvo::cmd
