// Test fixture of the storage service: a canonical workspace in a temporary directory,
// files written with given sizes and modification times, and a wall clock the test moves.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/storage/service.h"

namespace pluvo::service::storage {
namespace fs = std::filesystem;
}  // namespace pluvo::service::storage

namespace pluvo::service::storage::testing {

// "<2 hex>/<64 hex>.jpg", the n-th thumbnail name.
inline std::string ThumbnailName(int n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", n);
  return std::string(hex + 62, 2) + "/" + hex + ".jpg";
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(temp_.path()).string() + "/ws";
    fs::create_directories(root_);
    paths_.root = root_;
    now_ = Time::Now();
  }

  Options BaseOptions() {
    return Options{.workspace_root = root_, .now = [this] { return now_; }};
  }
  std::unique_ptr<Service> NewService(Options options) {
    return std::make_unique<Service>(std::move(options));
  }

  // Writes size bytes at path (creating parents) and sets its modification time to
  // age before the test clock's start.
  static void WriteFile(const std::string& path, size_t size,
                        std::chrono::seconds age = std::chrono::seconds(0)) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    SetAge(path, age);
  }
  static void SetAge(const std::string& path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  static const Category* Find(const Inventory& inv, std::string_view id) {
    for (const Category& c : inv.categories) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  Context ctx_;
  testsupport::TempDir temp_{"storage"};
  std::string root_;
  workspacepaths::WorkspacePaths paths_;
  Time now_;
};

}  // namespace pluvo::service::storage::testing
