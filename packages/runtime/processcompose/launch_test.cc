/*
 * Checks the launch script as text and as a running program. The text tests compare quoting, line
 * order and file mode with fixed strings, while the run test starts a script through the system
 * shell and looks at its exit status, output and PID file. The last test fills a directory with
 * look-alike names to see which ones scrubbing takes.
 */
#include "packages/runtime/processcompose/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::processcompose {
namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LaunchScriptTest, QuotesEveryValueAndRefusesBadNames) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"it's", R"('it'"'"'s')"},
      {"", "''"},
      {"$HOME `x` \"y\"", "'$HOME `x` \"y\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShellQuote(c.text), c.quoted);
  }

  testsupport::TempDir dir;
  // "GOOD" comes first in map order, yet no script may appear: one bad name refuses the whole set.
  Result<std::string> refused =
      WriteLaunchScript(dir.path(), "web", "/bin/true", {}, {{"GOOD", "1"}, {"MY-VAR", "x"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid environment variable name \"MY-VAR\"");
  EXPECT_FALSE(std::filesystem::exists(LaunchScriptPath(dir.path(), "web")));
  // A leading digit, an empty name, a space and a letter outside ASCII each break the name rule in
  // a different way.
  for (std::string name : {"1X", "", "A B", "É"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(WriteLaunchScript(dir.path(), "web", "/bin/true", {}, {{name, "x"}}).ok());
  }
  EXPECT_TRUE(WriteLaunchScript(dir.path(), "web", "/bin/true", {}, {{"_X1", "x"}}).ok());
}

TEST(LaunchScriptTest, WritesTheScriptLineByLine) {
  testsupport::TempDir dir;
  const std::string script = LaunchScriptPath(dir.path(), "web");
  // The variables are given with Z_LAST first, but the map hands them over sorted, so A_FIRST
  // heads the exports.
  Result<std::string> command = WriteLaunchScript(
      dir.path(), "web", "/usr/bin/env", {"it's", "b c"}, {{"Z_LAST", "z"}, {"A_FIRST", "it's"}});
  PLUVO_ASSERT_OK(command);
  EXPECT_EQ(*command, "'" + script + "'");
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = ReadFile(script);
  const std::string head =
      "#!/bin/sh\nset -u\numask 077\nexport A_FIRST='it'\"'\"'s'\n"
      "export Z_LAST='z'\nruntime_pid_file='" +
      ServicePIDPath(dir.path(), "web") + "'\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Pins the command between the last trap and the line reading $!: traps must be set before it
  // starts, and nothing may come between it and $!.
  EXPECT_NE(text.find("\ntrap runtime_cleanup EXIT\n'/usr/bin/env' 'it'\"'\"'s' 'b c' &\n"
                      "runtime_child_pid=$!\n"),
            std::string::npos);
  // 23 is the length of this last line, newline included.
  EXPECT_EQ(text.substr(text.size() - 23), "exit \"$runtime_status\"\n");
}

// The script runs the command with exactly its own variables, keeps its PID file only while
// it runs, and passes the command's exit status on.
TEST(LaunchScriptTest, RunsTheCommandAndRemovesItsPIDFile) {
  testsupport::TempDir dir;
  const std::string out = dir.Join("out.txt");
  // "sh" fills $0, so the PID file is $1 and the output file $2. The command reads the PID file
  // while it runs, and printf repeats its format for both values, giving "it's here|<pid>|".
  PLUVO_ASSERT_OK(
      WriteLaunchScript(dir.path(), "job", "/bin/sh",
                        {"-c", "printf '%s|' \"$GREETING\" \"$(cat \"$1\")\" > \"$2\"; exit 7",
                         "sh", ServicePIDPath(dir.path(), "job"), out},
                        {{"GREETING", "it's here"}}));
  const std::string run = "'" + LaunchScriptPath(dir.path(), "job") + "'";
  const int status = std::system(run.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // The 7 travels from wait through exit into the EXIT trap, which saves it before cleaning up and
  // exits with it.
  EXPECT_EQ(WEXITSTATUS(status), 7);
  const std::string written = ReadFile(out);
  EXPECT_EQ(written.substr(0, 10), "it's here|");
  // The first ten characters are the greeting and its bar; stoi then reads the id and stops at the
  // second bar.
  EXPECT_GT(std::stoi(written.substr(10)), 0);  // the script's own pid was recorded
  EXPECT_FALSE(std::filesystem::exists(ServicePIDPath(dir.path(), "job")));
}

TEST(LaunchScriptTest, ScrubRemovesOnlyGeneratedFiles) {
  testsupport::TempDir dir;
  // "process-compose.yaml.bak" shares only a prefix with the configuration, which is matched by
  // its full name, so it stays. The PID file stays too, since the clean-up of services finds its
  // processes through it.
  for (std::string name : {"process-compose.yaml", "launch-a.sh", "launch-b.sh", "a.log",
                           "service-a.pid", "supervisor.log", "process-compose.yaml.bak"}) {
    std::ofstream(dir.Join(name)) << "x";
  }
  ScrubLaunchFiles(dir.path());
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.insert(entry.path().filename());
  }
  EXPECT_EQ(left, (std::set<std::string>{"a.log", "service-a.pid", "supervisor.log",
                                         "process-compose.yaml.bak"}));
}

}  // namespace
}  // namespace pluvo::runtime::processcompose
