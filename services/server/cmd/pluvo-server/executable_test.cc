// Runs the real executable as a child process and checks its exit status and output.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the binary with exactly these arguments and environment and collects both
// output streams until it exits.
ChildResult RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_text = {PLUVO_SERVER_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

TEST(ExecutableTest, ExitStatusAndOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{"mcp"}, {}, "missing MCP mode: expected external, document, or generation\n"},
      {{"mcp", "Document"},
       {},
       "unknown MCP mode \"Document\": expected external, document, or generation\n"},
      {{""}, {}, "unknown command \"\": expected serve, mcp or restore-asset-layout\n"},
      {{"serve", "extra", "words"}, {}, "unexpected arguments: extra words\n"},
      {{},
       {"QUORVEL_SERVER_PORT=70000"},
       "invalid QUORVEL_SERVER_PORT: port must be between 0 and 65535\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    ChildResult got = RunChild(c.args, env);
    EXPECT_EQ(got.status, 1) << c.want;
    EXPECT_EQ(got.err, c.want);
    EXPECT_EQ(got.out, "");
  }
}

TEST(ExecutableTest, UnknownFlagPrintsUsageBeforeTheError) {
  ChildResult got = RunChild({"--no-such-flag"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err.rfind(
                "flag provided but not defined: -no-such-flag\nUsage of pluvo-server serve:\n", 0),
            0u)
      << got.err;
  EXPECT_THAT(got.err, ::testing::EndsWith("\nflag provided but not defined: -no-such-flag\n"));
}

}  // namespace
