/*
 * Drives the daily writer against real files in a temporary directory, with a clock that moves
 * only when a test sets it. The fixture opens writers under that directory and reads the files
 * back, so most checks compare file names and contents. Tests lower the size limit to a few bytes
 * to reach the numbered parts quickly. The limit is set after opening, so the first file is open
 * before the small limit applies.
 */
#include "services/server/internal/platform/logging/daily_file_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::platform::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds an instant from local wall-clock fields, because the writer names files by local day and
// the expected names must hold in any time zone. mktime counts years from 1900 and months from 0,
// and tm_isdst of -1 lets it work out daylight saving itself.
Time LocalAt(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Time::FromUnix(static_cast<int64_t>(mktime(&tm)));
}

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so that the function handed to a writer sees later calls of Set; atomic, so that
  // writing threads may read it at any time.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  void Set(Time t) { ns->store(t.UnixNano()); }
  Clock Fn() const {
    return [ns = ns] { return Time::FromUnixNano(ns->load()); };
  }
};

class DailyFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pluvo-daily-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Each test starts on 2025-01-31 at 10:00 local time, which is where the date in the expected
    // names comes from.
    clock_.Set(LocalAt(2025, 1, 31, 10, 0, 0));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // An empty base means the usual path under the test's directory. A failed open is reported here
  // and gives a null pointer.
  std::shared_ptr<DailyFileWriter> Open(std::string base = "") {
    if (base.empty()) base = dir_ + "/logs/server.log";
    auto w = NewDailyFileWriter(base, clock_.Fn());
    PLUVO_EXPECT_OK(w);
    return w.ok() ? *w : nullptr;
  }

  std::string dir_;
  FakeClock clock_;
};

// The cases cover a second dot in the name, no extension, no stem, no directory, the root
// directory and a path ending in a slash, where the stem falls back to "server" with no extension.
TEST(DatedLogPathTest, Names) {
  struct Case {
    const char* base;
    int part;
    const char* want;
  } cases[] = {
      {"/var/log/server.log", 0, "/var/log/server-2025-01-31.log"},
      {"/var/log/server.log", 3, "/var/log/server-2025-01-31-000003.log"},
      {"/var/log/app.json.log", 0, "/var/log/app.json-2025-01-31.log"},
      {"/var/log/server", 0, "/var/log/server-2025-01-31"},
      {"/var/log/.log", 1, "/var/log/server-2025-01-31-000001.log"},
      {"server.log", 0, "server-2025-01-31.log"},
      {"/server.log", 0, "/server-2025-01-31.log"},
      {"/var/log/", 0, "/var/log/server-2025-01-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(DatedLogPath(c.base, "2025-01-31", c.part), c.want);
}

TEST_F(DailyFileWriterTest, OpensTheDaysFileWithPrivateModes) {
  auto w = Open();
  ASSERT_TRUE(w);
  std::string want = dir_ + "/logs/server-2025-01-31.log";
  EXPECT_EQ(w->CurrentPath(), want);
  struct stat st {};
  ASSERT_EQ(stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto n = w->Write("hello\n");
  PLUVO_ASSERT_OK(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(Read(want), "hello\n");
}

TEST_F(DailyFileWriterTest, ContinuesInNumberedPartsAtTheLimit) {
  auto w = Open();
  w->SetMaxBytes(10);
  std::vector<std::string> rotated;
  // The hook is installed after the first file was opened, so only the move to part 1 is recorded.
  w->SetAfterRotate([&](const std::string& p) { rotated.push_back(p); });
  PLUVO_ASSERT_OK(w->Write("12345"));
  PLUVO_ASSERT_OK(w->Write("67890"));  // exactly at the limit: same file
  PLUVO_ASSERT_OK(w->Write("a"));      // would pass it: next part
  std::string base = dir_ + "/logs/server-2025-01-31";
  EXPECT_EQ(Read(base + ".log"), "1234567890");
  EXPECT_EQ(Read(base + "-000001.log"), "a");
  EXPECT_EQ(w->CurrentPath(), base + "-000001.log");
  EXPECT_EQ(rotated, std::vector<std::string>{base + "-000001.log"});
}

TEST_F(DailyFileWriterTest, OneLargeWriteGoesWholeIntoAnEmptyFile) {
  auto w = Open();
  // 30 MiB is above the default limit of 20 MiB, so this one write overfills part 0 and the small
  // write after it must go to part 1.
  std::string big(30 * 1024 * 1024, 'x');
  auto n = w->Write(big);
  PLUVO_ASSERT_OK(n);
  EXPECT_EQ(*n, big.size());
  std::string base = dir_ + "/logs/server-2025-01-31";
  EXPECT_EQ(fs::file_size(base + ".log"), big.size());
  PLUVO_ASSERT_OK(w->Write("next\n"));
  EXPECT_EQ(Read(base + "-000001.log"), "next\n");
}

TEST_F(DailyFileWriterTest, WriteLinesSplitsPartsExactlyAsOneWritePerLine) {
  // Each batch goes to one writer as WriteLines and to another line by line; the files
  // must come out the same, part by part.
  const std::vector<std::vector<std::string>> batches = {
      {"aaaa\n", "bbbb\n", "cc\n"},  // 13 bytes: the third line starts part 1
      {"dddddddddddddddd\n"},        // larger than a part: whole, in a part of its own
      {"e\n", "f\n", "g\n", "h\n", "i\n", "j\n", "k\n"},  // fills a part exactly, then the next
      {},
  };
  auto batched = Open(dir_ + "/batched/server.log");
  auto single = Open(dir_ + "/single/server.log");
  batched->SetMaxBytes(12);
  single->SetMaxBytes(12);
  for (const auto& batch : batches) {
    PLUVO_ASSERT_OK(batched->WriteLines(batch));
    for (const std::string& line : batch) PLUVO_ASSERT_OK(single->Write(line));
  }
  // Part 0 holds the first two lines (10 bytes), part 1 "cc", and part 2 the long line. The lines
  // e to j make 12 bytes and fill part 3 exactly, which leaves k for part 4. The empty batch
  // changes nothing.
  EXPECT_EQ(batched->CurrentPath(), dir_ + "/batched/server-2025-01-31-000004.log");
  for (int part = 0; part <= 4; ++part) {
    SCOPED_TRACE(part);
    // The line-by-line writer's file is the reference; checking that it is not empty keeps two
    // missing files from passing as equal.
    std::string want = Read(DatedLogPath(dir_ + "/single/server.log", "2025-01-31", part));
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Read(DatedLogPath(dir_ + "/batched/server.log", "2025-01-31", part)), want);
  }
  PLUVO_ASSERT_OK(batched->Close());
  EXPECT_TRUE(Is(batched->WriteLines(batches[0]), kErrClosedPipe));
}

TEST_F(DailyFileWriterTest, FirstWriteAfterMidnightStartsTheNewDayAtPartZero) {
  auto w = Open();
  w->SetMaxBytes(4);
  PLUVO_ASSERT_OK(w->Write("aaaa"));
  PLUVO_ASSERT_OK(w->Write("bbbb"));  // part 1
  // One second before midnight is still the old day, so "cc" moves on by size alone: 4 + 2 bytes
  // pass the limit of 4.
  clock_.Set(LocalAt(2025, 1, 31, 23, 59, 59));
  PLUVO_ASSERT_OK(w->Write("cc"));  // part 2, same day
  clock_.Set(LocalAt(2025, 2, 1, 0, 0, 1));
  // The new day's file carries no number although the old day had reached part 2, because a
  // changed date sets the part back to 0.
  PLUVO_ASSERT_OK(w->Write("dd"));
  EXPECT_EQ(Read(dir_ + "/logs/server-2025-01-31-000001.log"), "bbbb");
  EXPECT_EQ(Read(dir_ + "/logs/server-2025-01-31-000002.log"), "cc");
  EXPECT_EQ(Read(dir_ + "/logs/server-2025-02-01.log"), "dd");
  EXPECT_EQ(w->CurrentPath(), dir_ + "/logs/server-2025-02-01.log");
}

TEST_F(DailyFileWriterTest, RestartOnTheSameDayAppendsAndMovesThroughExistingParts) {
  {
    auto w = Open();
    w->SetMaxBytes(4);
    PLUVO_ASSERT_OK(w->Write("aaaa"));
    PLUVO_ASSERT_OK(w->Write("bbbb"));
    PLUVO_ASSERT_OK(w->Write("c"));
    PLUVO_ASSERT_OK(w->Close());
  }
  auto w = Open();
  w->SetMaxBytes(4);
  // Opening does not skip full parts, as no write size is known yet; the move happens at the first
  // write.
  EXPECT_EQ(w->CurrentPath(), dir_ + "/logs/server-2025-01-31.log");
  // At part 0 and at part 1, 4 + 2 bytes pass the limit of 4. Part 2 holds 1 byte, so it takes
  // "dd" and then "e", ending at exactly 4.
  PLUVO_ASSERT_OK(w->Write("dd"));  // part 0 is full, part 1 too, part 2 has room
  PLUVO_ASSERT_OK(w->Write("e"));
  EXPECT_EQ(Read(dir_ + "/logs/server-2025-01-31.log"), "aaaa");
  EXPECT_EQ(Read(dir_ + "/logs/server-2025-01-31-000001.log"), "bbbb");
  EXPECT_EQ(Read(dir_ + "/logs/server-2025-01-31-000002.log"), "cdde");
}

TEST_F(DailyFileWriterTest, ClosedWriterRefusesWrites) {
  auto w = Open();
  PLUVO_ASSERT_OK(w->Write("a"));
  PLUVO_EXPECT_OK(w->Close());
  auto n = w->Write("b");
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrClosedPipe));
  EXPECT_EQ(n.error().Message(), "io: read/write on closed pipe");
  // A second Close is not an error, and the path stays readable afterwards.
  PLUVO_EXPECT_OK(w->Close());
  EXPECT_EQ(Read(w->CurrentPath()), "a");
}

TEST_F(DailyFileWriterTest, FailedOpenFailsTheWriteKeepsTheOldFileAndRetries) {
  auto w = Open();
  PLUVO_ASSERT_OK(w->Write("one\n"));
  std::string old_path = w->CurrentPath();
  // The directory disappears and a plain file takes its place, so the next day's file
  // cannot be created.
  fs::rename(dir_ + "/logs", dir_ + "/moved");
  { std::ofstream(dir_ + "/logs") << "x"; }
  // The new date forces an open, which the plain file named logs now blocks. Without it the writer
  // would go on using its descriptor, which still works after the rename.
  clock_.Set(LocalAt(2025, 2, 1, 9, 0, 0));
  auto n = w->Write("two\n");
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Message().find("not a directory"), std::string::npos) << n.error().Message();
  EXPECT_EQ(w->CurrentPath(), old_path);
  fs::remove(dir_ + "/logs");
  fs::rename(dir_ + "/moved", dir_ + "/logs");
  // The clock has not moved since the failure. The retry still happens, because a second counts as
  // checked only after a successful open.
  PLUVO_ASSERT_OK(w->Write("three\n"));
  EXPECT_EQ(Read(dir_ + "/logs/server-2025-02-01.log"), "three\n");
  EXPECT_EQ(Read(old_path), "one\n");
}

TEST_F(DailyFileWriterTest, BlankBasePathUsesTheDefaultAndBadDirectoryFails) {
  { std::ofstream(dir_ + "/file") << "x"; }
  // A path that runs through a plain file must fail at construction, with the offending path in
  // the message.
  auto bad = NewDailyFileWriter(dir_ + "/file/server.log", clock_.Fn());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find(dir_ + "/file"), std::string::npos);

  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  auto w = NewDailyFileWriter("  ", clock_.Fn());
  // The variable is restored before anything is asserted, so a failing check cannot leave it
  // changed for later tests.
  if (old_xdg) {
    setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  PLUVO_ASSERT_OK(w);
  EXPECT_EQ((*w)->CurrentPath(), dir_ + "/config/quorvel-pluvo/logs/server-2025-01-31.log");
}

TEST_F(DailyFileWriterTest, ConcurrentWritesNeverInterleave) {
  auto w = Open();
  // Each line is 110 bytes with its newline, so the 4000 lines make 440000 bytes and spread over
  // several 64 KiB parts. Rotation is thus exercised under contention too.
  w->SetMaxBytes(64 * 1024);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  {
    // The threads join when this scope ends, so Close and the reading below come after the last
    // write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string line = "thread-" + std::to_string(t) + "-" + std::string(100, 'a' + t) + "\n";
        for (int i = 0; i < kLines; ++i) PLUVO_ASSERT_OK(w->Write(line));
      });
    }
  }
  PLUVO_ASSERT_OK(w->Close());
  int total = 0;
  for (const auto& entry : fs::directory_iterator(dir_ + "/logs")) {
    std::string content = Read(entry.path());
    EXPECT_LE(content.size(), 64u * 1024);
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
      ++total;
      // "thread-0-" has 9 characters and the run of letters 100; getline drops the newline. The
      // sum holds only while thread numbers have one digit.
      ASSERT_EQ(line.size(), 109u) << line;
      // Every thread writes its own letter, so a mixed run of 100 would show two lines torn into
      // each other.
      EXPECT_EQ(line.substr(line.size() - 100), std::string(100, line[line.size() - 1]));
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace pluvo::platform::logging
