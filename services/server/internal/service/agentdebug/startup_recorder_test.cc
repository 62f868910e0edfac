/*
 * Runs the recorder against real files in a temporary directory and reads the JSON back. One test
 * goes through Store, to check the last snapshot together with the capture's manifest; the others
 * build a recorder directly and use Stop as the point after which the file is final.
 */
#include "services/server/internal/service/agentdebug/startup_recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo::service::agentdebug {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

json ReadJSON(const std::string& path) {
  std::ifstream in(path);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Seven records leave three phases: process_spawn is updated in place, while mcp_ready_wait
// appears twice because its starts differ by 5 ms. No summary.json exists here, so the manifest
// ends as partial.
TEST(StartupRecorderTest, PhasesAndTheFinalSnapshot) {
  testsupport::TempDir dir;
  auto store = Store::New(dir.Join("v1"));
  PLUVO_ASSERT_OK_AND_ASSIGN(StartupCapture capture, store->StartCaptureWithStartup(
                                                         {"", "s", "r"}, {{"piVersion", "1.1.0"}}));
  const auto t0 = Clock::now();
  const auto t1 = t0 + milliseconds(5);
  agentapp::engine::StartupRecorder& rec = *capture.recorder;
  rec.Record("process_spawn", t0, {}, "running");
  rec.Record("process_spawn", t0, std::chrono::microseconds(1500), "complete");
  rec.Record("mcp_ready_wait", t0, {}, "running");
  rec.Record("mcp_ready_wait", t1, std::chrono::milliseconds(2), "failed");  // another phase
  // Ignored: unknown state, bad name, zero start.
  rec.Record("x", t0, {}, "interrupted");
  rec.Record("bad name", t0, {}, "running");
  rec.Record("y", Clock::time_point{}, {}, "running");
  // Called twice to show that the second call does nothing: the recorder's stop and the capture's
  // finish each run once.
  capture.finish();
  capture.finish();

  json startup = ReadJSON(capture.capture_dir + "/startup.json");
  ASSERT_EQ(startup["phases"].size(), 3u);
  EXPECT_EQ(startup["phases"][0]["phase"], "process_spawn");
  EXPECT_EQ(startup["phases"][0]["state"], "complete");
  EXPECT_DOUBLE_EQ(startup["phases"][0]["durationMs"].get<double>(), 1.5);
  EXPECT_EQ(startup["phases"][1]["state"], "interrupted");
  EXPECT_TRUE(startup["phases"][1]["durationMs"].is_null());
  EXPECT_EQ(startup["phases"][2]["state"], "failed");
  EXPECT_EQ(startup["partial"], true);
  // The manifest is finished after the last snapshot.
  EXPECT_EQ(ReadJSON(capture.capture_dir + "/manifest.json")["state"], "partial");
}

// Even without a record, Stop makes the writer leave a file, and an empty list is not partial.
TEST(StartupRecorderTest, NoRecordsGiveAnEmptyCompleteSnapshot) {
  testsupport::TempDir dir;
  StartupRecorder rec(dir.Join("startup.json"));
  rec.Stop();
  json startup = ReadJSON(dir.Join("startup.json"));
  EXPECT_EQ(startup["phases"], json::array());
  EXPECT_EQ(startup["partial"], false);
  EXPECT_EQ(startup["schemaVersion"], 1);
}

TEST(StartupRecorderTest, SixtyFivePhasesMarkThePartialSnapshot) {
  testsupport::TempDir dir;
  StartupRecorder rec(dir.Join("startup.json"));
  const auto t0 = Clock::now();
  // The start is the same for all, so the names alone make 65 phases; p64 is the one over the
  // limit of 64.
  for (int i = 0; i < 65; ++i) rec.Record("p" + std::to_string(i), t0, milliseconds(1), "complete");
  rec.Record("p0", t0, milliseconds(3), "complete");  // kept phases still update
  rec.Stop();
  json startup = ReadJSON(dir.Join("startup.json"));
  EXPECT_EQ(startup["phases"].size(), 64u);
  EXPECT_EQ(startup["partial"], true);
  EXPECT_DOUBLE_EQ(startup["phases"][0]["durationMs"].get<double>(), 3.0);
}

// Four threads record 100 different phases, of which 64 are kept. The 300 ms window is there for
// all the threads to finish inside it.
TEST(StartupRecorderTest, ABurstFromManyThreadsIsOneWrite) {
  testsupport::TempDir dir;
  StartupRecorder rec(dir.Join("startup.json"), milliseconds(300));
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        rec.Record("phase_" + std::to_string(t) + "_" + std::to_string(i), t0, {}, "running");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The burst is written once, after its quiet time; the final snapshot is the second write.
  for (int i = 0; i < 200 && rec.writes() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  // No record came since the burst, so the writer sleeps until Stop and the count stays at one.
  EXPECT_EQ(rec.writes(), 1);
  EXPECT_EQ(ReadJSON(dir.Join("startup.json"))["phases"].size(), 64u);
  rec.Stop();
  EXPECT_EQ(rec.writes(), 2);
}

}  // namespace
}  // namespace pluvo::service::agentdebug
