// A temporary directory for one test, removed with everything in it afterwards.
//
//   sqldb::testing::TempDir dir;   // #include "packages/sqldb/testing/temp_dir.h"
//   std::string db_path = dir.path() + "/app.db";
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace pluvo::sqldb::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pluvo-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pluvo::sqldb::testing
