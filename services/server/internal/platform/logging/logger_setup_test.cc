/*
 * Exercises the logger setup end to end against real files in a temporary directory, along with
 * the helpers that choose the log path, colours and console. The fixture collects console text in
 * a string and puts the previous default logger back afterwards. Tests close the setup before they
 * read either output, because lines are written on another thread and may still be queued until
 * then. Console text is matched by fragments or whole lines, file text mostly by parsing each line
 * as JSON.
 */
#include "services/server/internal/platform/logging/logger_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "packages/base/testing/map_env.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/logging/default_log_path.h"
#include "services/server/internal/platform/logging/local_time.h"
#include "services/server/internal/platform/logging/pretty_handler.h"

namespace pluvo::platform::logging {
namespace {

namespace fs = std::filesystem;

using testsupport::MapLookup;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison in the caller.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty XDG_CONFIG_HOME counts as unset and leads to .config under home, while a relative one
// skips .config altogether. With no home either, the path is relative to the working directory.
TEST(DefaultLogPathTest, PrefersTheConfigurationDirectory) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/quorvel-pluvo/logs/server.log"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/quorvel-pluvo/logs/server.log"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.config/quorvel-pluvo/logs/server.log"},
      // A relative XDG directory is not a configuration directory; home is the fallback.
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.quorvel-pluvo/logs/server.log"},
      {{{"XDG_CONFIG_HOME", "cfg"}}, ".quorvel-pluvo/logs/server.log"},
      {{}, ".quorvel-pluvo/logs/server.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultLogPath(MapLookup(c.env)), c.want);
}

// The TERM value must match as a whole: "DUMB" turns colours off, "dumber" does not.
TEST(ColorConsoleTest, NoColorAndDumbTerminals) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  } cases[] = {
      {{}, true},
      {{{"TERM", "xterm-256color"}}, true},
      {{{"NO_COLOR", ""}}, false},
      {{{"NO_COLOR", "1"}}, false},
      {{{"TERM", "DUMB"}}, false},
      {{{"TERM", "dumber"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ColorConsoleEnabled(MapLookup(c.env)), c.want);
}

class LoggerSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pluvo-logsetup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Setup replaces the process-wide logger, which would otherwise leak into later tests.
    saved_ = log::Default();
  }
  void TearDown() override {
    // The test's logger may write through a lambda that holds this fixture, so it must stop being
    // the default before the fixture is destroyed.
    log::SetDefault(saved_);
    fs::remove_all(dir_);
  }

  LineWriter Console() {
    return [this](std::string_view line) {
      // Lines arrive from the batch writer's thread. The tests read console_ without this lock,
      // but not until close() has returned.
      std::lock_guard lock(mu_);
      console_ += line;
      return Error();
    };
  }

  std::string dir_;
  log::Logger saved_;
  std::mutex mu_;
  std::string console_;
};

// The empty level name lets QUORVEL_LOG_LEVEL decide, so the debug record appears. The nested
// directories do not exist beforehand, which makes the setup create them.
TEST_F(LoggerSetupTest, EveryRecordReachesConsoleAndFile) {
  auto setup = ConfigureDefaultLogger(
      dir_ + "/a/b/pluvo.log", {""},
      {Console(), MapLookup({{"NO_COLOR", ""}, {"QUORVEL_LOG_LEVEL", "debug"}})});
  PLUVO_ASSERT_OK(setup);
  std::string today = LocalDate(ToLocalTime(Time::Now()));
  // The date goes between the stem and the extension: pluvo.log becomes pluvo-YYYY-MM-DD.log.
  EXPECT_EQ(setup->path, dir_ + "/a/b/pluvo-" + today + ".log");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  pluvo::Log().Debug("debug shown", {{"project_id", "p1"}});
  pluvo::Log().Error("panic", {{"stack", "frame 1\nframe 2"}});
  PLUVO_ASSERT_OK(setup->close());

  // Without any escape byte, the empty NO_COLOR has switched colours off.
  EXPECT_EQ(console_.find('\x1b'), std::string::npos) << console_;
  EXPECT_NE(console_.find("DEBUG  debug shown\n" + std::string(23, ' ') + "project_id=p1"),
            std::string::npos)
      << console_;
  // The console shows a placeholder for the stack, and the file keeps the full text, checked
  // below.
  EXPECT_NE(console_.find("stack=<written to log file>"), std::string::npos);
  EXPECT_EQ(console_.find("frame 1"), std::string::npos);

  std::istringstream file(ReadFileText(setup->path));
  std::string line;
  // The ordered variant keeps keys as written; plain nlohmann::json sorts them, and the check that
  // "time" comes first would mean nothing.
  std::vector<nlohmann::ordered_json> records;
  while (std::getline(file, line)) records.push_back(nlohmann::ordered_json::parse(line));
  // Two records give two lines even though one holds a newline, because JSON escapes it inside the
  // string.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].begin().key(), "time");
  EXPECT_EQ(records[0]["level"], "DEBUG");
  EXPECT_EQ(records[0]["project_id"], "p1");
  EXPECT_EQ(records[1]["stack"], "frame 1\nframe 2");
}

// The configured "warn" beats "debug" from the environment, and the info record must be missing
// from both outputs.
TEST_F(LoggerSetupTest, LevelAndColourFollowConfigurationAndEnvironment) {
  auto setup = ConfigureDefaultLogger(dir_ + "/server.log", {"warn"},
                                      {Console(), MapLookup({{"QUORVEL_LOG_LEVEL", "debug"}})});
  PLUVO_ASSERT_OK(setup);
  pluvo::Log().Info("hidden");
  pluvo::Log().Warn("shown");
  PLUVO_ASSERT_OK(setup->close());
  EXPECT_EQ(console_.find("hidden"), std::string::npos);
  // The level is padded to five columns inside the colour codes, so the blank after WARN comes
  // before the reset.
  EXPECT_NE(console_.find("\x1b[33mWARN \x1b[0m  shown"), std::string::npos) << console_;
  std::string content = ReadFileText(setup->path);
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  EXPECT_NE(content.find("\"msg\":\"shown\""), std::string::npos);
}

// Each failing step puts its own prefix on the error, which tells a directory problem from a file
// problem.
TEST_F(LoggerSetupTest, FailuresNameTheirStep) {
  { std::ofstream(dir_ + "/file") << "x"; }
  // A regular file stands where a parent directory is needed, so mkdir fails at that path.
  auto no_dir =
      ConfigureDefaultLogger(dir_ + "/file/logs/server.log", {}, {Console(), MapLookup({})});
  ASSERT_FALSE(no_dir.ok());
  // rfind with position 0 tests for a prefix; the system's own error text after it is left
  // unchecked.
  EXPECT_EQ(no_dir.error().Message().rfind("creating log directory: mkdir " + dir_ + "/file", 0),
            0u)
      << no_dir.error().Message();

  fs::create_directories(dir_ + "/logs");
  std::string today = LocalDate(ToLocalTime(Time::Now()));
  // The name must equal the one derived from server.log for today, or the open would succeed.
  fs::create_directories(dir_ + "/logs/server-" + today + ".log");  // a directory in the way
  auto no_file = ConfigureDefaultLogger(dir_ + "/logs/server.log", {}, {Console(), MapLookup({})});
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error().Message().rfind("opening log file: open ", 0), 0u)
      << no_file.error().Message();
}

// Two blanks count as no path. An absolute XDG_CONFIG_HOME wins over HOME, so nothing is created
// under /nowhere.
TEST_F(LoggerSetupTest, BlankPathUsesTheDefaultLocation) {
  auto setup = ConfigureDefaultLogger(
      "  ", {},
      {Console(), MapLookup({{"XDG_CONFIG_HOME", dir_ + "/config"}, {"HOME", "/nowhere"}})});
  PLUVO_ASSERT_OK(setup);
  EXPECT_EQ(setup->path.rfind(dir_ + "/config/quorvel-pluvo/logs/server-", 0), 0u) << setup->path;
  PLUVO_ASSERT_OK(setup->close());
}

TEST_F(LoggerSetupTest, ConcurrentRecordsStayWholeLinesOnBothSides) {
  auto setup = ConfigureDefaultLogger(dir_ + "/server.log", {"info"},
                                      {Console(), MapLookup({{"NO_COLOR", ""}})});
  PLUVO_ASSERT_OK(setup);
  constexpr int kThreads = 6;
  constexpr int kRecords = 300;
  {
    // The threads join when this block ends, so every record has been logged before close() is
    // called.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Attributes added after WithGroup go under "g", which is why the file check looks for "i"
        // there.
        log::Logger logger = pluvo::Log().With({{"thread", t}}).WithGroup("g");
        for (int i = 0; i < kRecords; ++i) logger.Info("tick", {{"i", i}});
      });
    }
  }
  PLUVO_ASSERT_OK(setup->close());
  std::istringstream file(ReadFileText(setup->path));
  std::string line;
  int count = 0;
  while (std::getline(file, line)) {
    // Parsing throws on a torn or mixed line, so interleaved writes fail the test here and not
    // just in the count.
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["msg"], "tick");
    EXPECT_TRUE(j["g"].contains("i"));
    ++count;
  }
  // 6 threads with 300 records each must give exactly 1800 lines, so a dropped or doubled record
  // is noticed as well.
  EXPECT_EQ(count, kThreads * kRecords);
  size_t firsts = 0;
  // The attributes follow on detail lines, so the search counts first lines by their level and
  // message rather than all console lines.
  for (size_t pos = 0; (pos = console_.find("INFO   tick\n", pos)) != std::string::npos; ++pos) {
    ++firsts;
  }
  EXPECT_EQ(firsts, static_cast<size_t>(kThreads * kRecords));
}

TEST(ConsoleDiscardsTest, OnlyNullAndClosedDescriptorsDiscard) {
  char tmpl[] = "/tmp/pluvo-console-XXXXXX";
  int file = mkstemp(tmpl);
  ASSERT_GE(file, 0);
  // The name is removed at once; the open descriptor keeps the file usable until it is closed.
  unlink(tmpl);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // This can fail where no pseudo-terminals are available, and the terminal case is then left out.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int closed = dup(null);
  ASSERT_GE(closed, 0);
  // Leaves a number that was valid and is now closed. Opening another descriptor before the checks
  // could reuse it and spoil that case.
  close(closed);
  struct Case {
    std::string name;
    int fd;
    bool discards;
  };
  std::vector<Case> cases = {
      {"/dev/null", null, true},
      {"a closed descriptor", closed, true},
      {"a pipe", pipe_fds[1], false},
      {"a regular file", file, false},
  };
  // Another character device: a terminal is seen, not discarded.
  if (terminal >= 0) cases.push_back({"a terminal", terminal, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleDiscards(c.fd), c.discards);
  }
  // The closed number is left out on purpose, and the terminal may be -1, hence the check before
  // closing.
  for (int fd : {file, pipe_fds[0], pipe_fds[1], null, terminal}) {
    if (fd >= 0) close(fd);
  }
}

// The file must get the same bytes whether the tee or the JSON handler alone is in use.
TEST_F(LoggerSetupTest, TheFileLineIsTheSameWhereverTheConsoleGoes) {
  // A request record as the request log writes it, with an attribute the console shows
  // on a detail line.
  const log::Record record{Time::Now(),
                           log::kDebug,
                           "http request",
                           {{"method", "GET"},
                            {"path", "/api/v1/health"},
                            {"status", 200},
                            {"duration_ms", 0},
                            {"client_ip", "127.0.0.1"},
                            {"request_id", "req-1"}}};
  const EnvLookup env = MapLookup({{"NO_COLOR", ""}});
  // Expected lines come from the same encoders and the same record, whose time is fixed once, so
  // the comparison can be exact.
  const std::string file_line = EncodeJSONRecord(record) + "\n";
  const std::string console_line =
      PrettyHandler([](std::string_view) { return Error(); }, log::kDebug, false).Format(record) +
      "\n";
  struct Case {
    std::string name;
    bool discarded;
  };
  for (const Case& c : {Case{"a console read by someone", false}, Case{"/dev/null", true}}) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    int console = c.discarded ? open("/dev/null", O_WRONLY | O_CLOEXEC) : pipe_fds[1];
    ASSERT_GE(console, 0);
    const std::string path = dir_ + "/" + (c.discarded ? "null" : "pipe") + ".log";
    auto file = NewDailyFileWriter(path);
    PLUVO_ASSERT_OK(file);
    // No console writer is given, so the descriptor path with ConsoleDiscards is the one under
    // test.
    ProcessLogger made = NewProcessLogger(*file, {"debug"}, {.env = env, .console_fd = console});
    // Calling the handler directly hands over the record with its own time, which the expected
    // lines contain.
    PLUVO_ASSERT_OK(made.logger.handler()->Handle(record));
    // Nobody reads the pipe yet; this works because one short record fits into its buffer.
    PLUVO_ASSERT_OK(CloseInOrder(made.writer, *file)());
    EXPECT_EQ(ReadFileText((*file)->CurrentPath()), file_line);
    // Every write end has to be closed before the read loop, or read would wait forever instead of
    // returning 0 at the end.
    close(pipe_fds[1]);
    // In the pipe case console is the descriptor just closed, and it must not be closed twice.
    if (console != pipe_fds[1]) close(console);
    std::string seen;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) seen.append(chunk, n);
    close(pipe_fds[0]);
    EXPECT_EQ(seen, c.discarded ? "" : console_line);
  }
}

}  // namespace
}  // namespace pluvo::platform::logging
