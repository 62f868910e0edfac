/*
 * Checks retention at two levels. The first tests call ExpiredOperations and PruneDiagnosticGroups
 * directly, on hand-made records or on sparse log files that WriteLog creates with a chosen size
 * and age and Collect gathers into groups. The ProjectRetentionTest cases open a Runtime with one
 * project row and go through the project-wide entry points, where journals, service rows, a closed
 * runtime and an ended context come into play. Results are judged by the returned counts and by
 * which files and rows remain.
 */
#include "packages/runtime/records/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "packages/base/make_dirs.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/fsops/fsops.h"

namespace pluvo::runtime::records {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Normalizing an empty policy fills in the defaults. Expected numbers below depend on them, among
// them 200 finished operations, 168 hours for an operation and 100 log groups.
handle::RetentionPolicy Defaults() { return handle::NormalizeRetention({}).value(); }

// A fixed instant passed as now, so ages are exact. PruneDiagnostics and PruneAfterProjectWork
// read the system clock instead, and their tests date files from that.
const WallTime kNow =
    WallTime(std::chrono::duration_cast<WallTime::duration>(seconds(1'900'000'000)));

// A log file of the given apparent size whose modification time is at.
void WriteLog(const std::string& path, int64_t size, WallTime at) {
  ASSERT_TRUE(MkdirAll(path.substr(0, path.rfind('/')), 0700).ok());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  // Sets the length without writing data, which keeps the cases of 100 MiB and more quick.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  // Access time comes first, modification time second. This has to follow ftruncate, which would
  // otherwise move the modification time to the present.
  const timespec times[2] = {{ns.count() / 1'000'000'000, ns.count() % 1'000'000'000},
                             {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Builds a run directory name that differs for each i, which appears in decimal in the time part
// and in hex in the suffix: for 50 the time ends in 000050 and the suffix in 32.
std::string RunID(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "20270101T%06dZ.000000000Z-%016x", i, i);
  std::string id = buf;
  // The pattern wants the nanoseconds before the "Z": "20270101T000001.000000000Z-...".
  return id.replace(id.find("Z."), 2, ".");
}

// Dies with the error when collection fails.
std::vector<DiagnosticGroup> Collect(const std::string& runs) {
  return CollectRunGroups(Context::Background(), runs).value();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ExpiredOperationsTest, AgeThenCountWhileActiveRecordsStay) {
  const auto policy = Defaults();
  std::vector<OperationSummary> records;
  // Finish times run from 500 to 300 minutes ago, well inside the age limit, so the count decides:
  // 201 records for 200 places push out the oldest, op1000.
  for (int i = 0; i < 201; ++i) {
    records.push_back({.id = "op" + std::to_string(1000 + i),
                       .state = "succeeded",
                       .updated_at = kNow - minutes(500 - i),
                       .finished_at = kNow - minutes(500 - i)});
  }
  // These three are 1000 hours old and still passed over: two for their state, the last for its
  // cancelable flag although it has failed. They take none of the 200 places either.
  records.push_back({.id = "running", .state = "running", .updated_at = kNow - hours(1000)});
  records.push_back({.id = "queued", .state = "queued", .updated_at = kNow - hours(1000)});
  records.push_back({.id = "cancelable",
                     .state = "failed",
                     .updated_at = kNow - hours(1000),
                     .finished_at = kNow - hours(1000),
                     .cancelable = true});
  EXPECT_EQ(ExpiredOperations(records, policy, kNow), std::vector<std::string>{"op1000"});

  // The first record is one second past 168 hours and goes; the second is exactly at the limit and
  // stays, because the comparison is strict.
  const std::vector<OperationSummary> few = {
      {.id = "old",
       .state = "failed",
       .updated_at = kNow - hours(168) - seconds(1),
       .finished_at = kNow - hours(168) - seconds(1)},
      {.id = "edge",
       .state = "canceled",
       .updated_at = kNow - hours(168),
       .finished_at = kNow - hours(168)},
  };
  EXPECT_EQ(ExpiredOperations(few, policy, kNow), std::vector<std::string>{"old"});

  // Equal times: the greater id is the newer.
  auto one = policy;
  one.max_completed_operations = 1;
  const std::vector<OperationSummary> tie = {
      {.id = "a", .state = "succeeded", .updated_at = kNow, .finished_at = kNow},
      {.id = "b", .state = "succeeded", .updated_at = kNow, .finished_at = kNow},
  };
  EXPECT_EQ(ExpiredOperations(tie, one, kNow), std::vector<std::string>{"a"});
}

TEST(PruneDiagnosticGroupsTest, DefaultPolicyKeepsTheNewestHundredRunGroups) {
  testsupport::TempDir dir;
  const std::string runs = dir.Join("runs");
  // A higher i is newer: group 1 is 199 minutes old, group 149 is 51 minutes old.
  for (int i = 1; i <= 149; ++i) {
    WriteLog(runs + "/" + RunID(i) + "/logs/stdout.log", 10, kNow - minutes(200 - i));
  }
  // The install group is the newest of all. Neither notes.txt, which does not match the log
  // pattern, nor scratch, which does not match the group pattern, is collected, so their age does
  // not matter.
  WriteLog(runs + "/install/logs/001.fallback.stderr.log.1", 10, kNow);
  WriteLog(runs + "/install/logs/notes.txt", 10, kNow - hours(1000));
  WriteLog(runs + "/scratch/logs/stdout.log", 10, kNow - hours(1000));

  auto groups = Collect(runs);
  ASSERT_EQ(groups.size(), 150u);  // with the install group
  auto out = PruneDiagnosticGroups(Context::Background(), groups, Defaults(), kNow, nullptr);
  PLUVO_ASSERT_OK(out.error);
  // 100 of the 150 stay: the install group and runs 51 to 149. Runs 1 to 50 go, each with one file
  // of 10 bytes, 500 bytes in total.
  EXPECT_EQ(out.cleanup.groups_removed, 50);
  EXPECT_EQ(out.cleanup.files_removed, 50);
  EXPECT_EQ(out.cleanup.bytes_removed, 500);
  EXPECT_FALSE(Exists(runs + "/" + RunID(50) + "/logs/stdout.log"));
  EXPECT_TRUE(Exists(runs + "/" + RunID(51) + "/logs/stdout.log"));
  EXPECT_TRUE(Exists(runs + "/install/logs/001.fallback.stderr.log.1"));
  EXPECT_TRUE(Exists(runs + "/install/logs/notes.txt"));
  EXPECT_TRUE(Exists(runs + "/scratch/logs/stdout.log"));
}

TEST(PruneDiagnosticGroupsTest, ByteBudgetRemovesOldestFirst) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    std::vector<int64_t> sizes_oldest_first;
    std::vector<bool> kept;
  };
  // In the first case 170 MiB is over the budget, and dropping the oldest group leaves 70. In the
  // second a single group of 130 goes although nothing is newer. In the third a total of exactly
  // 128 still fits.
  const std::vector<Case> cases = {
      {{100 * kMiB, 50 * kMiB, 20 * kMiB}, {false, true, true}},
      {{130 * kMiB}, {false}},
      {{60 * kMiB, 68 * kMiB}, {true, true}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string runs = dir.Join("runs");
    for (size_t i = 0; i < c.sizes_oldest_first.size(); ++i) {
      WriteLog(runs + "/" + RunID(static_cast<int>(i) + 1) + "/logs/stderr.log",
               c.sizes_oldest_first[i], kNow - minutes(10 - static_cast<int>(i)));
    }
    auto groups = Collect(runs);
    auto out = PruneDiagnosticGroups(Context::Background(), groups, Defaults(), kNow, nullptr);
    PLUVO_ASSERT_OK(out.error);
    for (size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(Exists(runs + "/" + RunID(static_cast<int>(i) + 1) + "/logs/stderr.log"), c.kept[i])
          << c.sizes_oldest_first.size() << " groups, group " << i;
    }
  }
}

TEST(PruneDiagnosticGroupsTest, ChangedFileStopsTheCleanupUntilCollectedAgain) {
  testsupport::TempDir dir;
  const std::string runs = dir.Join("runs");
  const std::string log = runs + "/" + RunID(1) + "/logs/stdout.log";
  // 200 hours is past the log age limit, so this group would go if its file had not changed.
  WriteLog(log, 10, kNow - hours(200));
  auto groups = Collect(runs);
  // The inode and the modification time stay the same, so the size alone gives the change away.
  WriteLog(log, 11, kNow - hours(200));  // appended to after collection

  auto out = PruneDiagnosticGroups(Context::Background(), groups, Defaults(), kNow, nullptr);
  EXPECT_EQ(out.error.Message(), "diagnostic changed during cleanup: " + log);
  EXPECT_EQ(out.cleanup.groups_removed, 0);
  EXPECT_TRUE(Exists(log));

  // Collecting again records the new size of 11, and the same prune now succeeds.
  groups = Collect(runs);
  out = PruneDiagnosticGroups(Context::Background(), groups, Defaults(), kNow, nullptr);
  PLUVO_ASSERT_OK(out.error);
  EXPECT_EQ(out.cleanup.bytes_removed, 11);
  EXPECT_FALSE(Exists(log));
}

TEST(PruneDiagnosticGroupsTest, OldServiceGroupWithoutFilesDropsItsRow) {
  std::vector<std::string> dropped;
  // Built by hand, without files. The dropper still has to run for the group 192 hours old, which
  // counts as a removed group with zero files.
  std::vector<DiagnosticGroup> groups = {
      {.modified = kNow - hours(8 * 24), .service_id = "svc-old"},
      {.modified = kNow - hours(1), .service_id = "svc-new"},
  };
  auto out = PruneDiagnosticGroups(Context::Background(), groups, Defaults(), kNow,
                                   [&](const std::string& id) {
                                     dropped.push_back(id);
                                     return Error();
                                   });
  PLUVO_ASSERT_OK(out.error);
  EXPECT_EQ(out.cleanup.groups_removed, 1);
  EXPECT_EQ(out.cleanup.files_removed, 0);
  EXPECT_EQ(dropped, std::vector<std::string>{"svc-old"});
}

// Opens a runtime on a temporary workspace that holds one project, demo. root_ is that project's
// directory, under which the tests place run logs.
class ProjectRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = handle::Runtime::Open({.workspace_dir = dir_.Join("rt")});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    PLUVO_ASSERT_OK(
        rt_->state().CreateProject(ctx_, {.id = "demo",
                                          .repository = "https://example.invalid/demo.git",
                                          .ecosystem = "python",
                                          .state = "ready",
                                          .relative_dir = "projects/demo",
                                          .data_relative_dir = "data/demo",
                                          .spec_json = "{}",
                                          .installed_at = Time::FromUnixMilli(1767000000123)}));
    root_ = rt_->workspace().root() + "/projects/demo";
  }
  // Stores the row alone, with no directory or log, and dates it 8 days before kNow, so the
  // service's group is empty and takes its age from these times. relative_dir is a parameter so
  // that a test can pass a path that does not fit the project.
  void AddStoppedService(const std::string& id, const std::string& relative_dir) {
    const Time stopped = Time::FromUnix(
        std::chrono::duration_cast<seconds>((kNow - hours(8 * 24)).time_since_epoch()).count());
    PLUVO_ASSERT_OK(rt_->state().CreateService(ctx_, {.id = id,
                                                      .project_id = "demo",
                                                      .target = "web",
                                                      .state = "stopped",
                                                      .relative_dir = relative_dir,
                                                      .endpoints_json = "{}",
                                                      .started_at = stopped,
                                                      .stopped_at = stopped}));
  }
  bool ServiceRowExists(const std::string& id) { return rt_->state().GetService(ctx_, id).ok(); }

  const Context ctx_ = Context::Background();
  // Declared before rt_, so the directory outlives the runtime on destruction.
  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
  std::string root_;
};

TEST_F(ProjectRetentionTest, OldRunAndServiceGroupsGoUnlessAJournalIsPending) {
  const std::string old_log = root_ + "/runs/" + RunID(1) + "/logs/stderr.log";
  WriteLog(old_log, 7, kNow - hours(8 * 24));
  AddStoppedService("svc1", "projects/demo/services/svc1");

  // The file's presence at the operation path is what holds back the prune, which then reports no
  // error and zero counts.
  const std::string journal = rt_->operations().OperationPath("demo");
  PLUVO_ASSERT_OK(MkdirAll(journal.substr(0, journal.rfind('/')), 0700));
  PLUVO_ASSERT_OK(fsops::WriteFile(journal, "{}", 0600));
  auto kept = PruneProjectDiagnostics(*rt_, ctx_, "demo", kNow);
  PLUVO_ASSERT_OK(kept.error);
  EXPECT_EQ(kept.cleanup.groups_removed, 0);
  EXPECT_TRUE(Exists(old_log));
  ASSERT_EQ(::unlink(journal.c_str()), 0);

  auto out = PruneAllProjectDiagnostics(*rt_, ctx_, kNow);
  PLUVO_ASSERT_OK(out.error);
  EXPECT_EQ(out.cleanup.groups_removed, 2);  // the run and the service without files
  EXPECT_EQ(out.cleanup.files_removed, 1);
  EXPECT_EQ(out.cleanup.bytes_removed, 7);
  EXPECT_FALSE(Exists(old_log));
  EXPECT_FALSE(ServiceRowExists("svc1"));

  // A project without a row has nothing to prune, which is not an error.
  auto missing = PruneProjectDiagnostics(*rt_, ctx_, "other", kNow);
  PLUVO_ASSERT_OK(missing.error);
}

TEST_F(ProjectRetentionTest, ServiceRowOutsideTheProjectStopsThePrune) {
  const std::string old_log = root_ + "/runs/" + RunID(1) + "/logs/stderr.log";
  WriteLog(old_log, 7, kNow - hours(8 * 24));
  // The path names another project. Service rows are checked before the first file is removed, so
  // the run log, old enough to go, is still there.
  AddStoppedService("svc1", "projects/other/services/svc1");
  auto out = PruneProjectDiagnostics(*rt_, ctx_, "demo", kNow);
  EXPECT_EQ(out.error.Message(), "service diagnostic path disagrees with project");
  EXPECT_TRUE(Exists(old_log));
  EXPECT_TRUE(ServiceRowExists("svc1"));
}

TEST_F(ProjectRetentionTest, OnDemandPruneIsRefusedOnceClosed) {
  const std::string old_log = root_ + "/runs/" + RunID(1) + "/logs/stderr.log";
  // PruneDiagnostics takes its own now, so the file is dated 8 days before the system clock.
  WriteLog(old_log, 7, WallTime(std::chrono::system_clock::now()) - hours(8 * 24));
  auto out = PruneDiagnostics(*rt_, ctx_);
  PLUVO_ASSERT_OK(out.error);
  EXPECT_EQ(out.cleanup.groups_removed, 1);
  // After Close the runtime admits no new work, and the refusal comes back as the outcome's error.
  PLUVO_ASSERT_OK(rt_->Close());
  out = PruneDiagnostics(*rt_, ctx_);
  EXPECT_EQ(out.error.Message(), "context canceled");
  EXPECT_EQ(out.cleanup.groups_removed, 0);
}

TEST_F(ProjectRetentionTest, AfterProjectWorkOnlyWithALiveContext) {
  const std::string old_log = root_ + "/runs/" + RunID(1) + "/logs/stderr.log";
  WriteLog(old_log, 7, WallTime(std::chrono::system_clock::now()) - hours(8 * 24));
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  // The call returns nothing, so the log file is the evidence: an ended context leaves it in
  // place, a live one lets the prune run.
  PruneAfterProjectWork(*rt_, ended, "demo");
  EXPECT_TRUE(Exists(old_log));
  PruneAfterProjectWork(*rt_, ctx_, "demo");
  EXPECT_FALSE(Exists(old_log));
}

}  // namespace
}  // namespace pluvo::runtime::records
