// Temporary directories and small file helpers for the tests that work on real files
// (file utilities, the workspace layout, asset libraries).
//
//   class LayoutTest : public testutil::TempDirTest {};
//   TEST_F(LayoutTest, X) { testutil::WriteText(Path("a/b.json"), "{}"); ... }
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// A fresh directory per test, removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A known umask, so the modes the code asks for are the modes that appear.
    ::umask(022);
    std::string tmpl = (std::filesystem::temp_directory_path() / "pluvo-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolved, so expectations about canonical paths hold where the temp dir is a link.
    dir_ = std::filesystem::canonical(tmpl).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes text to path, creating the missing parent directories.
inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The permission bits of path itself (a link is not followed); 0 when it is missing.
inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline ino_t InodeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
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
