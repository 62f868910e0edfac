// The lines the desktop shell reads on standard output: the readiness line, printed once
// when the server is about to serve, and the migration line, printed while the databases
// are upgraded during start-up (at each report and again every 5 seconds).
//
//   SidecarMigrationProgress migration = NewSidecarMigrationProgress(sidecar_mode, identity,
//                                                                     &std::cout);
//   migration.report({.phase = "copying", .role = "workspace"});
//   migration.stop();   // once Start has returned
//   PLUVO_ASSIGN_OR_RETURN(std::string line, SidecarReadinessLine(identity));
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "packages/base/clock.h"
#include "packages/base/result.h"
#include "services/server/cmd/pluvo-server/build_identity.h"

namespace pluvo::cmd {

inline constexpr char kSidecarReadyPrefix[] = "QUORVEL_SIDECAR_READY ";
inline constexpr char kSidecarMigrationPrefix[] = "QUORVEL_SIDECAR_MIGRATION ";
inline constexpr std::chrono::seconds kSidecarMigrationInterval{5};

// The last progress the database opening reported; an empty role is left out of the line.
struct SidecarMigrationState {
  std::string phase;
  std::string role;
};

// The phases every opening of the databases reports, with or without a migration.
[[nodiscard]] bool IsRoutineDatabasePhase(std::string_view phase);

// The readiness line without its newline; fails with "encoding sidecar readiness signal: %w".
[[nodiscard]] Result<std::string> SidecarReadinessLine(const SidecarRuntimeIdentity& identity);

// The migration line without its newline.
[[nodiscard]] Result<std::string> SidecarMigrationLine(const BuildIdentity& identity,
                                                       const SidecarMigrationState& state);

struct SidecarMigrationProgress {
  std::function<void(const SidecarMigrationState&)> report;
  std::function<void()> stop;  // ends the repetition and waits for it; later calls do nothing
};

// When enabled, report prints a line at once and a thread repeats the latest one every
// interval (measured on time, which must outlive the progress) until stop; lines are
// written whole under one lock. When not enabled, both do nothing and no thread is started.
[[nodiscard]] SidecarMigrationProgress NewSidecarMigrationProgress(
    bool enabled, const BuildIdentity& identity, std::ostream* out,
    std::chrono::milliseconds interval = kSidecarMigrationInterval,
    const TimeSource& time = RealTime());

}  // namespace pluvo::cmd
