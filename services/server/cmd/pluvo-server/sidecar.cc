/*
 * Builds the prefixed JSON lines the server prints for the desktop shell and, when enabled,
 * repeats the latest migration line from a thread. Each line function copies an identity into a
 * document struct, whose kJsonFields table sets the key names and order, then encodes it and puts
 * the prefix in front. NewSidecarMigrationProgress hands out two functions that share one
 * MigrationLine: report stores a state and writes it at once, stop ends the thread. A single mutex
 * covers the stored state, the thread handle and the writes to the stream.
 */
#include "services/server/cmd/pluvo-server/sidecar.h"

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/thread_start.h"

namespace pluvo::cmd {
namespace {

// The wire forms, keys in the order the shell expects. Unlike the health answer, the
// lines always carry the migration chain and its digest.
struct DatabaseDocument : DatabaseCompatibility {
  // The struct adds no data to its base, so DatabaseDocument{identity.database} is a plain copy
  // and only this table decides what is written.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("migrationFromVersions", &DatabaseDocument::migration_from_versions),
      json::Field("migrationPlanDigest", &DatabaseDocument::migration_plan_digest),
      json::Field("version", &DatabaseDocument::version),
      json::Field("minimumReadableVersion", &DatabaseDocument::minimum_readable_version),
      json::Field("maximumReadableVersion", &DatabaseDocument::maximum_readable_version));
};

// SidecarReadinessLine fills this by position, so the member order must match its initializer.
// Swapping runtime_version and build_id here would still compile, as both are strings, and would
// put each value under the other's key.
struct ReadinessDocument {
  service::workspacepaths::DesktopStorage storage;
  std::string runtime_version;
  std::string build_id;
  int64_t protocol_major = 0;
  DatabaseDocument database;
  std::string origin;
  int64_t port = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("storage", &ReadinessDocument::storage),
                      json::Field("runtimeVersion", &ReadinessDocument::runtime_version),
                      json::Field("buildId", &ReadinessDocument::build_id),
                      json::Field("protocolMajor", &ReadinessDocument::protocol_major),
                      json::Field("database", &ReadinessDocument::database),
                      json::Field("origin", &ReadinessDocument::origin),
                      json::Field("port", &ReadinessDocument::port));
};

// Also filled by position, but with build_id before runtime_version, the reverse of
// ReadinessDocument.
struct MigrationDocument {
  std::string build_id;
  std::string runtime_version;
  int64_t protocol_major = 0;
  DatabaseDocument database;
  std::string phase;
  std::string role;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("buildId", &MigrationDocument::build_id),
                      json::Field("runtimeVersion", &MigrationDocument::runtime_version),
                      json::Field("protocolMajor", &MigrationDocument::protocol_major),
                      json::Field("database", &MigrationDocument::database),
                      json::Field("phase", &MigrationDocument::phase),
                      json::Field("role", &MigrationDocument::role, json::kOmitEmpty));
};

// Shared by the report function, the stop function and the repeating thread.
class MigrationLine {
 public:
  // The identity is copied, while the stream and the time source are only pointed to and must
  // outlive this object.
  MigrationLine(const BuildIdentity& identity, std::ostream* out, const TimeSource& time)
      : identity_(identity), out_(out), time_(time) {}
  // The thread uses the mutex, the state and the stream through this object, so it has to be
  // joined before the members go.
  ~MigrationLine() { Stop(); }
  MigrationLine(const MigrationLine&) = delete;
  MigrationLine& operator=(const MigrationLine&) = delete;

  void Report(const SidecarMigrationState& state) {
    std::lock_guard lock(mu_);
    latest_ = state;
    WriteLocked();
  }

  // Waits between lines until stopped; prints nothing until a progress was reported.
  void Repeat(std::stop_token stop, std::chrono::milliseconds interval) {
    // Each deadline is taken from the current time after the previous write, so ticks missed
    // during a slow write are not made up. The lock is not held while sleeping, which leaves
    // Report free to write.
    while (time_.SleepUntil(time_.Now() + interval, stop)) {
      std::lock_guard lock(mu_);
      WriteLocked();
    }
  }

  void Stop() {
    std::unique_ptr<std::jthread> thread;
    {
      std::lock_guard lock(mu_);
      // The handle is moved out under the lock but joined outside it: the thread may need mu_ to
      // finish a line, and joining with the lock held would deadlock. A later call finds thread_
      // empty and returns.
      thread = std::move(thread_);
    }
    if (!thread) return;
    thread->request_stop();
    thread->join();
  }

  void Start(std::chrono::milliseconds interval) {
    std::lock_guard lock(mu_);
    // Without a thread the line is written only as the progress changes.
    Result<std::jthread> started =
        StartThread([this, interval](std::stop_token stop) { Repeat(stop, interval); });
    if (started.ok()) thread_ = std::make_unique<std::jthread>(std::move(*started));
  }

 private:
  // The caller must hold mu_.
  void WriteLocked() {
    if (!latest_) return;
    Result<std::string> line = SidecarMigrationLine(identity_, *latest_);
    if (!line.ok()) return;  // an unencodable document is skipped; the next one may pass
    *out_ << *line << "\n";
    // Without the flush a line could sit in the stream's buffer, and the reader would see no
    // progress until much later.
    out_->flush();
  }

  const BuildIdentity identity_;
  std::ostream* const out_;
  const TimeSource& time_;
  std::mutex mu_;
  std::optional<SidecarMigrationState> latest_;
  // Null before Start, after a failed start and once Stop has taken it.
  std::unique_ptr<std::jthread> thread_;
};

}  // namespace

// An exact, case-sensitive match: "checking" is routine, "copying" is not.
bool IsRoutineDatabasePhase(std::string_view phase) {
  return phase == "checking" || phase == "validated" || phase == "schema-check" ||
         phase == "business-writes-allowed";
}

Result<std::string> SidecarReadinessLine(const SidecarRuntimeIdentity& identity) {
  ReadinessDocument doc{identity.storage,
                        identity.runtime_version,
                        identity.build_id,
                        identity.protocol_major,
                        DatabaseDocument{identity.database},
                        identity.origin,
                        identity.port};
  Result<std::string> text = json::MarshalChecked(doc);
  if (!text.ok()) return Errorf("encoding sidecar readiness signal: %w", text.error());
  // The prefix ends in a space, so the JSON follows directly; the newline is left to the caller.
  return kSidecarReadyPrefix + *text;
}

Result<std::string> SidecarMigrationLine(const BuildIdentity& identity,
                                         const SidecarMigrationState& state) {
  MigrationDocument doc{identity.build_id,
                        identity.runtime_version,
                        identity.protocol_major,
                        DatabaseDocument{identity.database},
                        state.phase,
                        state.role};
  // An encoding error is passed on as it is, without the added text the readiness line gives it.
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(doc));
  return kSidecarMigrationPrefix + text;
}

SidecarMigrationProgress NewSidecarMigrationProgress(bool enabled, const BuildIdentity& identity,
                                                     std::ostream* out,
                                                     std::chrono::milliseconds interval,
                                                     const TimeSource& time) {
  // Both functions are callable no-ops rather than empty std::function objects, which would throw
  // when called.
  if (!enabled) return {[](const SidecarMigrationState&) {}, [] {}};
  auto line = std::make_shared<MigrationLine>(identity, out, time);
  line->Start(interval);
  // The thread holds no reference of its own: the last copy of the functions stops it
  // before the state goes.
  return {[line](const SidecarMigrationState& state) { line->Report(state); },
          [line] { line->Stop(); }};
}

}  // namespace pluvo::cmd
