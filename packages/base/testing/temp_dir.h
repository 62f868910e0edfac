// TempDir: a fresh private directory (mode 0700, under $TMPDIR or /tmp) for one test,
// removed with everything in it when the TempDir goes. Every test gets its own, so tests
// run in parallel never meet.
//
//   testsupport::TempDir dir;
//   std::string db = dir.Join("app.db");          // dir.path() + "/app.db"
//   testsupport::TempDir named("filecache");      // /tmp/filecache-XXXXXX
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pluvo::testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "pluvo-test") {
    const char* base = ::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      // Nothing a test does without its directory means anything: stop at once.
      std::perror(("creating temporary directory " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() { RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a child (or a deeper relative path) of the directory.
  std::string Join(std::string_view child) const { return path_ + "/" + std::string(child); }

 private:
  // A test may leave a directory it made unreadable; give the owner access back and retry.
  static void RemoveAll(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::remove_all(path, ec); !ec) return;
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    // Each directory is opened to its owner before the walk descends into it.
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path, ignored);
  }

  std::string path_;
};

}  // namespace pluvo::testsupport
