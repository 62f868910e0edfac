// Test helper: opens a workspace database set the way a start-up does and kills itself
// with SIGKILL when the upgrade reaches the phase named by PLUVO_UPGRADE_CRASH_AT
// ("committing:workspace", "prepared", "after-validated", ...), so the tests can check
// what the next open finds on disk.
//
//   crash_helper /w/app.db /w/settings.db
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "services/server/internal/repository/upgrade/startup.h"

namespace upgrade = pluvo::repository::upgrade;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WORKSPACE_DB SETTINGS_DB\n", argv[0]);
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
