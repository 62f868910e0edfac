// Test helper: opens a workspace database set the way a start-up does and kills itself
// with SIGKILL when the upgrade reaches the phase named by PLUVO_UPGRADE_CRASH_AT
// ("committing:workspace", "prepared", "after-validated", ...), so the tests can check
// what the next open finds on disk.
//
//   crash_helper /w/app.db /w/settings.db
//
// With --wal-writer it is instead a writer that dies mid-work, as an older process may: it
// switches the database to a write-ahead log with automatic checkpoints off, commits the
// given number of rows to library_revisions, and kills itself, so that the committed rows
// exist only as frames of a nonempty "-wal" file.
//
//   crash_helper --wal-writer /w/app.db 5
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "services/server/internal/repository/upgrade/startup.h"

namespace upgrade = pluvo::repository::upgrade;

namespace {

int WriteToLogAndDie(const char* path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) return 1;
  auto exec = [&](const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), message ? message : "");
    sqlite3_free(message);
    return false;
  };
  if (!exec("PRAGMA journal_mode = WAL") || !exec("PRAGMA wal_autocheckpoint = 0")) return 1;
  for (int i = 0; i < rows; ++i) {
    if (!exec("INSERT INTO library_revisions(scope, revision) VALUES ('wal-" + std::to_string(i) +
              "', " + std::to_string(i) + ")")) {
      return 1;
    }
  }
  std::printf("written\n");
  std::fflush(stdout);
  ::kill(::getpid(), SIGKILL);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--wal-writer") {
    return WriteToLogAndDie(argv[2], std::atoi(argv[3]));
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WORKSPACE_DB SETTINGS_DB | --wal-writer DB ROWS\n", argv[0]);
    return 2;
  }
  const std::string crash_at = pluvo::LookupEnv("PLUVO_UPGRADE_CRASH_AT").value_or("");
  auto crash_if = [&](const std::string& point) {
    if (point == crash_at) ::kill(::getpid(), SIGKILL);
  };
  upgrade::UpgradeOptions options;
  options.progress = [&](const upgrade::MigrationProgress& p) {
    std::printf("%s%s%s\n", p.phase.c_str(), p.role.empty() ? "" : ":", p.role.c_str());
    std::fflush(stdout);
    crash_if(p.role.empty() ? p.phase : p.phase + ":" + p.role);
  };
  pluvo::Context ctx = pluvo::Context::Background();
  auto lease = upgrade::PrepareDatabaseMigration(ctx, argv[1], argv[2], options);
  if (!lease.ok()) {
    std::fprintf(stderr, "%s\n", lease.error().Message().c_str());
    return 1;
  }
  crash_if("after-validated");
  if (pluvo::Error err = lease->AllowBusinessWrites()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  crash_if("after-business-writes");
  if (pluvo::Error err = lease->Close()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
