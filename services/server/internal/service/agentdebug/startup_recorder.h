// StartupRecorder: the start-up phases of one captured agent run (process configuration,
// connection, spawn, MCP wait, prompt submission, …) with start times, durations and
// outcomes. A writer thread writes them to "startup.json" in the run directory, one write
// per burst of records within 100 ms, and a final snapshot when stopped, where a phase that
// never ended reads "interrupted".
//
//   auto started = store->StartCaptureWithStartup(scope, info);
//   started->recorder->Record("process_spawn", t0, took, "complete");
//   started->finish();   // the last snapshot, then the capture's manifest
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/time_text.h"
#include "services/server/internal/service/agentapp/engine/run_diagnostics.h"

namespace pluvo::service::agentdebug {

inline constexpr size_t kMaxStartupPhases = 64;

class StartupRecorder final : public ::pluvo::service::agentapp::engine::StartupRecorder {
 public:
  // Starts the writer on `path`.
  explicit StartupRecorder(std::string path,
                           std::chrono::milliseconds coalesce = std::chrono::milliseconds(100));
  ~StartupRecorder() override;  // Stop()

  // Keeps a phase: the same name and start instant update it, another start is another
  // phase. A bad name, a zero start or an unknown state is ignored.
  void Record(std::string_view phase, std::chrono::system_clock::time_point start,
              std::chrono::nanoseconds duration, std::string_view state) override;
  // Writes the final snapshot and ends the writer; later calls only wait for it.
  void Stop();

  // How many times the writer wrote the file (for tests).
  int writes() const;

 private:
  struct Phase {
    std::string name;
    Time started_at;
    std::chrono::system_clock::time_point start;
    double duration_ms = 0;
    bool has_duration = false;
    std::string state;
  };

  void Run();
  void WriteSnapshot(bool final_snapshot);

  const std::string path_;
  const std::chrono::milliseconds coalesce_;
  const Time started_at_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Phase> phases_;
  bool partial_ = false;
  bool notified_ = false;
  bool stopping_ = false;
  int writes_ = 0;
  std::once_flag stop_once_;
  std::mutex join_mu_;  // one of racing Stop calls joins the writer
  std::thread writer_;
};

}  // namespace pluvo::service::agentdebug
