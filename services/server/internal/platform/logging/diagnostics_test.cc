/*
 * Drives the diagnostics directory through real files, locks and processes below a temporary root
 * that each fixture test creates and removes. The tests lay out log files with chosen sizes and
 * ages, run retention or configure the logger, and then compare the set of log files left on disk.
 * An instance counts as alive here in one of two ways: the test holds its lock itself, or a forked
 * child has configured a logger in it. Configuring replaces the process-wide default logger, so
 * the fixture saves that logger and puts it back.
 */
#include "services/server/internal/platform/logging/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::platform::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, not a failure.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Finds no variable whatever is asked, so the environment of the machine running the tests cannot
// change a result.
EnvLookup NoEnv() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

// Takes each line and reports success, which keeps the test output free of log lines.
LineWriter Discard() {
  return [](std::string_view) { return Error(); };
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pluvo-diag-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the path is formed. The directory stays absent until MakeFile or the logger creates it,
    // and the test of bad limits relies on that.
    diag_ = root_ + "/.quorvel-pluvo/logs/diagnostics";
    saved_ = log::Default();
  }
  void TearDown() override {
    // The logger a test installed writes below root_, so the saved one goes back before the tree
    // is removed.
    log::SetDefault(saved_);
    fs::remove_all(root_);
  }

  // A log file of the given size whose modification time lies age in the past.
  void MakeFile(const std::string& rel, size_t size, std::chrono::seconds age) {
    std::string path = diag_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    { std::ofstream(path, std::ios::binary) << std::string(size, 'x'); }
    // Set after the stream above has closed, because writing would move the modification time to
    // the present again.
    Time t = now_.Add(-age);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t.Unix();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Paths relative to diag_ of the regular files with a managed name. symlink_status does not
  // follow links, so a link to a log file is not listed; lock files and other names are left out
  // too. A missing directory gives an empty set.
  std::set<std::string> Files() {
    std::set<std::string> out;
    if (!fs::exists(diag_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(diag_)) {
      std::string rel = fs::relative(e.path(), diag_).string();
      if (fs::is_regular_file(fs::symlink_status(e.path())) && IsDiagnosticFile(rel)) {
        out.insert(rel);
      }
    }
    return out;
  }

  std::vector<std::string> Instances() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(diag_)) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (e.path().filename().string().rfind("instance-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  std::string root_;
  std::string diag_;
  // Taken once per test: MakeFile counts ages back from it and the tests hand it to
  // RetainDiagnostics, so the time a test takes to run does not shift an age.
  Time now_ = Time::Now();
  log::Logger saved_;
};

// The part number needs exactly six digits, so five and seven are both refused, while nothing at
// all may follow "instance-" in the directory name. An extra segment is refused in front of the
// instance as well as inside it.
TEST(DiagnosticFileTest, Names) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"instance-abc/server-2025-01-31.log", true},
      {"instance-abc/server-2025-01-31-000001.log", true},
      {"instance-/server-2025-01-31.log", true},
      {"instance-abc/server.log", false},
      {"instance-abc/server-2025-01-31-00001.log", false},
      {"instance-abc/server-2025-01-31-0000001.log", false},
      {"instance-abc/server-2025-1-31.log", false},
      {"instance-abc/server-2025-01-31.log.gz", false},
      {"instance-abc/xserver-2025-01-31.log", false},
      {"instance-abc/.active.lock", false},
      {"a/instance-abc/server-2025-01-31.log", false},
      {"instance-abc/sub/server-2025-01-31.log", false},
      {"other/server-2025-01-31.log", false},
      {"server-2025-01-31.log", false},
      {"instance-abc/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDiagnosticFile(c.path), c.want) << c.path;
}

// Each case spoils one limit and keeps the other two valid: a zero file size, a negative total and
// a zero age.
TEST_F(DiagnosticsTest, RejectsLimitsThatAreNotPositive) {
  RetentionPolicy ok = DefaultRetentionPolicy();
  RetentionPolicy cases[] = {{0, ok.max_total_bytes, ok.max_age},
                             {ok.max_file_bytes, -1, ok.max_age},
                             {ok.max_file_bytes, ok.max_total_bytes, 0s}};
  for (const RetentionPolicy& p : cases) {
    auto setup = ConfigureWorkspaceLogger(diag_, p, "info", {Discard(), NoEnv()});
    ASSERT_FALSE(setup.ok());
    EXPECT_TRUE(Is(setup.error(), kErrRetentionLimits));
    EXPECT_EQ(setup.error().Message(), "diagnostic retention limits must be positive");
  }
  // The limits have to be checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(diag_));
}

TEST_F(DiagnosticsTest, WorkspaceLoggerWritesJSONIntoALockedInstance) {
  auto setup =
      ConfigureWorkspaceLogger(diag_, DefaultRetentionPolicy(), "debug", {Discard(), NoEnv()});
  PLUVO_ASSERT_OK(setup);
  std::vector<std::string> instances = Instances();
  ASSERT_EQ(instances.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(instances[0].c_str(), &st), 0);
  // Only the owner may enter the instance directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(setup->path).parent_path(), fs::path(instances[0]));
  EXPECT_TRUE(IsDiagnosticLogName(fs::path(setup->path).filename().string()));

  // The level was configured as "debug", so this record must pass. It is also the only one: the
  // whole file is parsed as one JSON value below, and a second line would make that throw.
  pluvo::Log().Debug("hello", {{"project_id", "p1"}});
  std::string rel = fs::relative(setup->path, diag_).string();
  // Locking is refused even within the process that holds the lock, so no second process is needed
  // to see that the instance is alive.
  auto borrowed = BorrowInactiveDiagnostic(diag_, rel);
  ASSERT_FALSE(borrowed.ok());
  EXPECT_TRUE(Is(borrowed.error(), filelock::ErrDirectoryInUse));

  Error first = setup->close();
  PLUVO_EXPECT_OK(first);
  PLUVO_EXPECT_OK(setup->close());
  // The file is read after close, when the writer has finished with it. ordered_json keeps the
  // keys in file order, where plain json would sort them.
  auto line = nlohmann::ordered_json::parse(Read(setup->path));
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "project_id"}));

  // Once closed, the instance is no longer alive.
  auto after = BorrowInactiveDiagnostic(diag_, rel);
  PLUVO_ASSERT_OK(after);
  PLUVO_EXPECT_OK(after->Close());
}

TEST_F(DiagnosticsTest, InstanceStaysAliveWhileTheLoggerWritesIntoIt) {
  std::string rel;
  {
    auto setup =
        ConfigureWorkspaceLogger(diag_, DefaultRetentionPolicy(), "info", {Discard(), NoEnv()});
    PLUVO_ASSERT_OK(setup);
    rel = fs::relative(setup->path, diag_).string();
  }  // the close function is dropped without being called
  // The default logger is still the one installed in the block above, so the lock has to live as
  // long as that logger and not as long as the setup value.
  pluvo::Log().Info("still writing");
  auto borrowed = BorrowInactiveDiagnostic(diag_, rel);
  ASSERT_FALSE(borrowed.ok());
  EXPECT_TRUE(Is(borrowed.error(), filelock::ErrDirectoryInUse));
}

// Nothing exists under diag_ in this test, so the expected error has to come from the path text
// alone. The cases are a parent step at the start, a wrong file name inside an instance, and
// parent steps in the middle.
TEST_F(DiagnosticsTest, BorrowRefusesPathsOutsideTheLayout) {
  for (const char* rel : {"../x/server-2025-01-31.log", "instance-a/server.log",
                          "instance-a/../../server-2025-01-31.log"}) {
    auto held = BorrowInactiveDiagnostic(diag_, rel);
    ASSERT_FALSE(held.ok()) << rel;
    EXPECT_TRUE(Is(held.error(), kErrNotManagedDiagnostic)) << rel;
  }
}

TEST_F(DiagnosticsTest, RetentionDeletesOldestFilesOfDeadInstancesUntilTheTotalFits) {
  MakeFile("instance-dead1/server-2025-01-01.log", 100, 50h);
  MakeFile("instance-dead1/server-2025-01-02.log", 100, 40h);
  MakeFile("instance-dead2/server-2025-01-02-000001.log", 100, 30h);
  MakeFile("instance-dead2/server-2025-01-03.log", 100, 20h);
  MakeFile("instance-live/server-2025-01-01.log", 100, 60h);  // oldest, but alive
  MakeFile("instance-own/server-2025-01-01.log", 100, 45h);
  MakeFile("instance-own/server-2025-01-04.log", 100, 1h);  // the own current file
  MakeFile("instance-dead1/notes.log", 5000, 100h);         // not a log file name
  // Holding the lock from the test itself is enough to make instance-live count as alive.
  auto live = filelock::Try(diag_ + "/instance-live/.active.lock");
  PLUVO_ASSERT_OK(live);

  // The age limit of 336 hours lies beyond the oldest file's 100, so only the total of 400 bytes
  // can cause a deletion here.
  RetentionPolicy policy{1000, 400, 24h * 14};
  Error err = RetainDiagnostics(diag_, diag_ + "/instance-own",
                                diag_ + "/instance-own/server-2025-01-04.log", policy, now_);
  PLUVO_EXPECT_OK(err);
  // 700 bytes counted; the three oldest deletable files go (dead1 50h, own 45h, dead1 40h).
  EXPECT_EQ(Files(), (std::set<std::string>{"instance-dead2/server-2025-01-02-000001.log",
                                            "instance-dead2/server-2025-01-03.log",
                                            "instance-live/server-2025-01-01.log",
                                            "instance-own/server-2025-01-04.log"}));
  // Its 5000 bytes must not count either: with them the total would stay over 400 and the
  // remaining files of dead2 would go as well.
  EXPECT_TRUE(fs::exists(diag_ + "/instance-dead1/notes.log"));
  EXPECT_TRUE(fs::exists(diag_ + "/instance-dead1"));  // directories stay
  // The lock of the live instance was neither taken nor disturbed.
  auto again = filelock::Try(diag_ + "/instance-live/.active.lock");
  EXPECT_FALSE(again.ok());
  PLUVO_EXPECT_OK(live->Close());
}

// The three files make 30 bytes against 512 MiB, so age alone decides: 15 days is past the limit
// of 14, 13 days is not, and the 20-day file stays because it is passed as the current one.
TEST_F(DiagnosticsTest, RetentionDeletesFilesPastTheAgeEvenWhenTheTotalFits) {
  MakeFile("instance-dead/server-2025-01-01.log", 10, 15 * 24h);
  MakeFile("instance-dead/server-2025-01-20.log", 10, 13 * 24h);
  MakeFile("instance-own/server-2025-01-01.log", 10, 20 * 24h);  // own current: kept
  Error err = RetainDiagnostics(diag_, diag_ + "/instance-own",
                                diag_ + "/instance-own/server-2025-01-01.log",
                                DefaultRetentionPolicy(), now_);
  PLUVO_EXPECT_OK(err);
  EXPECT_EQ(Files(), (std::set<std::string>{"instance-dead/server-2025-01-20.log",
                                            "instance-own/server-2025-01-01.log"}));
}

// With 5000 bytes against a total of 100 and no other file to delete, the run ends above its limit
// and still reports success.
TEST_F(DiagnosticsTest, OwnCurrentFileSurvivesEvenWhenItAloneExceedsTheTotal) {
  MakeFile("instance-own/server-2025-01-04.log", 5000, 0s);
  RetentionPolicy policy{1000, 100, 24h};
  PLUVO_EXPECT_OK(RetainDiagnostics(diag_, diag_ + "/instance-own",
                                    diag_ + "/instance-own/server-2025-01-04.log", policy, now_));
  EXPECT_EQ(Files(), std::set<std::string>{"instance-own/server-2025-01-04.log"});
}

TEST_F(DiagnosticsTest, RetentionLeavesLinksAlone) {
  MakeFile("instance-dead/server-2025-01-01.log", 10, 30 * 24h);
  // diag_ lies three levels below root_, so the three parent steps lead to root_/elsewhere,
  // outside the diagnostics directory.
  MakeFile("../../../elsewhere/server-2025-01-02.log", 10, 30 * 24h);
  std::string outside = root_ + "/elsewhere/server-2025-01-02.log";
  ASSERT_TRUE(fs::exists(outside));
  // The link has a valid log name and its target is 30 days old, so following it would make the
  // target look overdue.
  fs::create_symlink(outside, diag_ + "/instance-dead/server-2025-01-02.log");
  // Followed as a directory, this link would present the outside file as
  // instance-linked/server-2025-01-02.log, a managed path.
  fs::create_directory_symlink(root_ + "/elsewhere", diag_ + "/instance-linked");
  PLUVO_EXPECT_OK(
      RetainDiagnostics(diag_, diag_ + "/instance-own", "", DefaultRetentionPolicy(), now_));
  // The ordinary old file is gone, which proves that the run did its work and left the links by
  // choice.
  EXPECT_FALSE(fs::exists(diag_ + "/instance-dead/server-2025-01-01.log"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(diag_ + "/instance-dead/server-2025-01-02.log"));
}

TEST_F(DiagnosticsTest, ABusyRetentionLockSkipsTheRun) {
  MakeFile("instance-dead/server-2025-01-01.log", 10, 30 * 24h);
  auto busy = filelock::Try(diag_ + "/.retention.lock");
  PLUVO_ASSERT_OK(busy);
  Error err = RetainDiagnostics(diag_, diag_ + "/instance-own", "", DefaultRetentionPolicy(), now_);
  // A skipped run is reported to the caller as this error and not as success.
  EXPECT_TRUE(Is(err, filelock::ErrDirectoryInUse)) << err.Message();
  // At 30 days the file is past the default age, so it survives only because the run was skipped.
  EXPECT_EQ(Files().size(), 1u);
  PLUVO_EXPECT_OK(busy->Close());
}

TEST_F(DiagnosticsTest, NewPartsTriggerRetentionOfTheOwnOlderParts) {
  RetentionPolicy policy{300, 1000, 24h};
  auto setup = ConfigureWorkspaceLogger(diag_, policy, "info", {Discard(), NoEnv()});
  PLUVO_ASSERT_OK(setup);
  // A line here takes 97 to 99 bytes, so at most three whole lines fit into 300 bytes. The 200
  // records therefore need at least 67 parts and about 19,700 bytes, far over the total of 1000.
  for (int i = 0; i < 200; ++i) pluvo::Log().Info("filling", {{"i", i}, {"pad", "xxxxxxxxxx"}});
  // Sizes are read from disk next, so records still waiting must be written first.
  setup->flush();
  std::string current = fs::path(setup->path).parent_path();
  int64_t total = 0;
  int parts = 0;
  for (const auto& e : fs::directory_iterator(current)) {
    // The instance's lock file lies in the same directory and is passed over.
    if (!IsDiagnosticLogName(e.path().filename().string())) continue;
    total += static_cast<int64_t>(fs::file_size(e.path()));
    EXPECT_LE(fs::file_size(e.path()), 300u);
    ++parts;
  }
  EXPECT_GT(parts, 1);
  // Retention runs when a part opens, so the parts together stay within the total plus
  // what the newest part gathered since.
  EXPECT_LE(total, 1000 + 300);
  PLUVO_ASSERT_OK(setup->close());
}

// Runs body in a child process that reports readiness through a pipe and then waits for
// the parent's word to exit (a byte, not end of file: later children inherit the pipe).
struct Child {
  pid_t pid = -1;
  // The parent's end of the release pipe; Stop writes to it and closes it.
  int release_fd = -1;
  // The text body returned, or empty when the child ended before reporting.
  std::string path;

  // Forks, runs body in the child and returns once the child has sent its line or has ended. The
  // newline marks the end of the message, so the parent need not wait for the pipe to close while
  // the child lives on.
  static Child Start(const std::function<std::string()>& body) {
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      close(ready[0]);
      close(release[1]);
      std::string path = body();
      path += '\n';
      if (write(ready[1], path.data(), path.size()) < 0) _exit(2);
      char b;
      // Blocks until the parent's byte arrives; a signal that interrupts the read only starts it
      // again.
      while (read(release[0], &b, 1) < 0 && errno == EINTR) {
      }
      // _exit runs no destructors and no exit handlers, so the child never reaches TearDown, which
      // would remove the tree it shares with the parent.
      _exit(0);
    }
    // While the parent kept this end open, the read below would never see end of file, and a child
    // that died early would hang the test.
    close(ready[1]);
    close(release[0]);
    c.release_fd = release[1];
    char buf[4096];
    std::string got;
    ssize_t n;
    while (got.find('\n') == std::string::npos && (n = read(ready[0], buf, sizeof(buf))) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
    c.path = got.substr(0, got.find('\n'));
    return c;
  }

  // waitpid returns only after the child has ended and the system has dropped its locks, so its
  // instance is dead from then on. A child that exited with 2 or 3 fails the check.
  void Stop() {
    EXPECT_EQ(write(release_fd, "q", 1), 1);
    close(release_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(DiagnosticsTest, ProcessesKeepEachOthersFilesWhileAliveOnly) {
  // Each process writes about 2 KB in parts of at most 300 bytes, under a 500-byte total,
  // so each one's retention would like to delete whatever it may.
  auto body = [&](RetentionPolicy policy, int records) {
    // policy and records are copied, because this inner function runs after the outer call has
    // returned.
    return [this, policy, records] {
      auto setup = ConfigureWorkspaceLogger(diag_, policy, "info", {Discard(), NoEnv()});
      // The parent then reads end of file and gets an empty path, which the assertions after each
      // Start catch.
      if (!setup.ok()) _exit(3);
      for (int i = 0; i < records; ++i) {
        pluvo::Log().Info("child", {{"i", i}, {"pad", "xxxxxxxxxxxx"}});
      }
      // The parent lists the files as soon as it has the path, so all records must be on disk
      // before body returns.
      setup->flush();
      // setup is dropped on return, but the installed logger keeps the instance locked until the
      // child exits.
      return fs::path(setup->path).parent_path().string();
    };
  };
  RetentionPolicy policy{300, 500, 24h};
  auto files_of = [](const std::string& instance) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(instance)) {
      if (IsDiagnosticLogName(e.path().filename().string())) out.insert(e.path());
    }
    return out;
  };

  Child a = Child::Start(body(policy, 20));
  ASSERT_FALSE(a.path.empty());
  // Taken before b starts, to be compared once b has applied its own retention.
  std::set<std::string> a_files = files_of(a.path);
  ASSERT_GE(a_files.size(), 1u);

  Child b = Child::Start(body(policy, 20));
  ASSERT_FALSE(b.path.empty());
  ASSERT_NE(a.path, b.path);
  // b is over the total with a's files, but a lives: b gave up its own older parts only.
  EXPECT_EQ(files_of(a.path), a_files);
  EXPECT_EQ(files_of(b.path).size(), 1u);

  a.Stop();
  // A later process may delete a's files now that a is gone; b's stay.
  std::set<std::string> b_files = files_of(b.path);
  // With a total of one byte each file that may be deleted has to go. The child logs no records,
  // so it is the run made while configuring that does this.
  Child c = Child::Start(body(RetentionPolicy{300, 1, 24h}, 0));
  ASSERT_FALSE(c.path.empty());
  // Listing would throw if the directory were gone, so this also shows that only the files were
  // deleted.
  EXPECT_TRUE(files_of(a.path).empty());
  EXPECT_EQ(files_of(b.path), b_files);
  b.Stop();
  c.Stop();
}

}  // namespace
}  // namespace pluvo::platform::logging
