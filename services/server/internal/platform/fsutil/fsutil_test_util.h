// Temporary directories and small file helpers for the fsutil tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace pluvo::platform::fsutil::testutil {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsutil-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolved, so expectations about canonical paths hold where /tmp is a link.
    dir_ = std::filesystem::canonical(tmpl).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs fn in a child process that may write at most max_bytes to any file, so a write
// beyond that fails midway with EFBIG. Gives fn's result as the exit status.
inline int RunWithFileSizeLimit(rlim_t max_bytes, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit limit {
      max_bytes, max_bytes
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace pluvo::platform::fsutil::testutil
