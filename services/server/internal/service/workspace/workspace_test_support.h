// Temporary directories and small file helpers for the workspace tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pluvo::service::workspace::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A known umask, so the modes the layout asks for are the modes that appear.
    ::umask(022);
    std::string tmpl = (std::filesystem::temp_directory_path() / "workspace-XXXXXX").string();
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

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace pluvo::service::workspace::testing
