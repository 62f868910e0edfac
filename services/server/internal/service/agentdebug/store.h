// Store: the run diagnostics of agent runs on disk, below the workspace's diagnostics
// directory ("agent-debug/v1"): the capture settings users switch from the debug endpoints,
// one capture directory per run (named by the run's key) that the engine opens when a run
// starts and finishes when it returns, and bounded, link-refusing reads of what the run's
// capture writer left there. All captures together stay within 512 MiB: each open capture
// reserves its share, and a capture that would pass the total is refused (the run goes on
// without one). Nothing is ever deleted.
//
//   auto store = agentdebug::Store::New(paths.DiagnosticsDir() + "/agent-debug/v1",
//                                       {.detailed_capture_allowed = debug_options});
//   PLUVO_ASSIGN_OR_RETURN(agentdebug::Capture capture, store->Start(scope, plan, info, {}));
//   ... run ...
//   capture.finish();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/prompt_plan.h"
#include "packages/agent/run.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/agentapp/engine/run_diagnostics.h"
#include "services/server/internal/service/agentdebug/export.h"

namespace pluvo::service::agentdebug {

// The four kinds of failure, tested with Is().
const Error& ErrUnavailable();       // "agent diagnostics unavailable"
const Error& ErrNotRecorded();       // "agent diagnostics not recorded"
const Error& ErrSettingsChanged();   // "agent diagnostics settings changed"
const Error& ErrInvalidReference();  // "invalid agent diagnostics reference"

inline constexpr int64_t kCaptureLimitBytes = 536870912;
inline constexpr int64_t kDetailedReservation = 33554432;
inline constexpr int64_t kTimingReservation = 8388608;
inline constexpr int64_t kMaxBodyFileBytes = 2162688;
inline constexpr int64_t kMaxTraceBytes = 33554432;
inline constexpr size_t kMaxBodyBytes = 2097152;

// One agent run: the project id is empty for the account-wide agent.
struct Scope {
  std::string project_id;
  std::string session_id;
  std::string run_id;

  // Session and run ids present and at most 200 bytes each ("%w: missing scope").
  Error Validate() const;
  // The 64 lowercase hex digits of SHA-256 over the three ids joined by zero bytes.
  std::string Key() const;
};

struct Settings {
  int schema_version = 1;
  bool enabled = false;
  uint64_t revision = 1;
  int64_t used_bytes = 0;
  int64_t limit_bytes = kCaptureLimitBytes;
  bool available = true;

  nlohmann::ordered_json ToJSON() const;
};

using Info = std::map<std::string, std::string>;

// An open run capture: its directory and the function that finishes it (once).
struct Capture {
  std::string run_dir;
  std::function<void()> finish;
};

struct Body {
  std::string id;
  std::string kind;
  std::string content_json;  // the content as JSON text
  bool truncated = false;
  bool redacted = false;
  std::vector<std::string> omitted;

  nlohmann::ordered_json ToJSON() const;
};

struct EventsPage {
  std::vector<std::string> lines;  // raw JSON values, without their line feeds
  int64_t next_offset = 0;
  bool has_more = false;
};

struct StoreOptions {
  bool detailed_capture_allowed = true;
};

// The run's directory, the recorder of its start-up phases and the finish of its capture.
using StartupCapture = ::pluvo::service::agentapp::engine::StartupCapture;

class Store final : public ::pluvo::service::agentapp::engine::RunDiagnosticsStore,
                    public std::enable_shared_from_this<Store> {
 public:
  static std::shared_ptr<Store> New(std::string root, StoreOptions options = {});

  // The settings as loaded now (used bytes recomputed), or unavailable.
  Result<Settings> CurrentSettings();
  // Sets `enabled` when the revision is still `expected`. *settings receives the saved
  // settings, or on settings changed the current ones.
  [[nodiscard]] Error Update(bool enabled, uint64_t expected, Settings* settings);
  // Opens the capture of one run (detailed when enabled): manifest, capture contract and,
  // in detailed mode, the product instructions of the plan.
  Result<Capture> Start(const Scope& scope, const agent::PromptPlan& plan, const Info& info,
                        const std::vector<std::string>& secrets);
  // Start with an empty plan plus a recorder of the run's start-up phases; its finish
  // writes the last phases before it finishes the capture.
  Result<StartupCapture> StartCaptureWithStartup(const Scope& scope, const Info& info);
  // Replaces the run's info and, for a detailed capture, writes its product instructions.
  [[nodiscard]] Error AttachPromptPlan(const Scope& scope, const agent::PromptPlan& plan,
                                       const Info& info, const std::vector<std::string>& secrets);

  // {manifest, summary, retries?, startup?} of a run; `running` says whether it still runs.
  Result<nlohmann::ordered_json> Trace(const Scope& scope, bool running);
  // One captured body, sanitised for display.
  Result<Body> GetBody(const Scope& scope, std::string_view body_id);
  // Up to `limit` (1..200) complete lines of the step trace from a byte offset.
  Result<EventsPage> Events(const Scope& scope, int64_t offset, int limit);

  // Removes the temporaries that the writers of this tree (the store's own and the engine's
  // capture of retries) leave when a process is killed mid-write, last changed before
  // cutoff: at start, before any capture opens. Gives how many went.
  int SweepInterruptedWrites(Time cutoff);

  // Refuses new captures and settings changes; reads and open captures go on.
  void Close();
  // Held by the debug export around its whole work.
  std::mutex& export_mutex() { return export_mu_; }
  // The ZIP archive of up to 20 of the runs given (scope's run id replaced by each run's);
  // fails at once with settings changed while another export runs.
  Result<std::string> Export(const Context& ctx, const Scope& scope,
                             const std::vector<agent::Run>& runs, const ExportSource& source,
                             const ExportOptions& options);

  // The engine's view.
  Result<StartupCapture> StartStartup(
      std::string_view project_id, std::string_view session_id, std::string_view run_id,
      const ::pluvo::service::agentapp::engine::DiagnosticsInfo& info) override;
  Error AttachPrompt(std::string_view project_id, std::string_view session_id,
                     std::string_view run_id, const std::vector<agent::PromptSegment>& segments,
                     std::string_view digest, int64_t total_bytes,
                     const ::pluvo::service::agentapp::engine::DiagnosticsInfo& info,
                     const std::vector<std::string>& secrets) override;

 private:
  Store(std::string root, StoreOptions options);

  Result<Settings> LoadSettingsLocked();
  Result<nlohmann::ordered_json> ReadManifestLocked(const Scope& scope, std::string* run_dir);
  void FinishCapture(const Scope& scope);

  const bool detailed_capture_allowed_;
  const std::string root_;
  std::mutex mu_;
  std::mutex export_mu_;
  Settings settings_;
  std::map<std::string, int64_t> active_;  // run key -> reserved bytes
  bool closed_ = false;
};

// Writes a JSON file through a ".diagnostic-" temporary in its directory, flushed and
// renamed onto the target.
[[nodiscard]] Error WriteJSONFileAtomic(const std::string& path, const std::string& bytes);

}  // namespace pluvo::service::agentdebug
