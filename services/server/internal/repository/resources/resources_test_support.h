// Test support for the resources tests: what a process still holds of a database file
// (open descriptors, advisory locks) and a phase recorder for the progress callback.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/platform/filelock/filelock.h"
#include "services/server/internal/repository/resources/database_resources.h"

namespace pluvo::repository::resources::testing {

// Descriptors of this process open on the database file or its -wal, -shm and -journal
// companions: a pool that was not closed keeps some.
inline int OpenDescriptorsOn(const std::string& db_path) {
  char resolved[PATH_MAX];
  const std::string canonical =
      ::realpath(db_path.c_str(), resolved) != nullptr ? std::string(resolved) : db_path;
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec) continue;
    if (target == canonical || (strings::HasPrefix(target, canonical + "-") &&
                                target.find('/', canonical.size()) == std::string::npos)) {
      ++n;
    }
  }
  return n;
}

// True when this process can take the lock file exclusively, so nobody holds it.
inline bool LockFree(const std::string& lock_path) {
  Result<platform::filelock::Lock> lock = platform::filelock::Try(lock_path);
  if (!lock.ok()) return false;
  return !lock->Close();
}

// Records phases as "phase" or "phase:role".
struct PhaseLog {
  std::vector<std::string> phases;
  std::function<void(const upgrade::MigrationProgress&)> Callback() {
    return [this](const upgrade::MigrationProgress& p) {
      phases.push_back(p.role.empty() ? p.phase : p.phase + ":" + p.role);
    };
  }
};

}  // namespace pluvo::repository::resources::testing
