// RunDiagnosticsStore: where an engine records what a run's start-up took and what prompt
// it sent, for the run diagnostics export.
//
//   PLUVO_ASSIGN_OR_RETURN(engine::StartupCapture capture,
//                          deps.debug->StartStartup(project, session, run, info));
//   if (capture.recorder) capture.recorder->Record("spawn", start, took, "ok");
//   if (capture.finish) capture.finish();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/prompt_plan.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"

namespace pluvo::service::agentapp::engine {

using DiagnosticsInfo = std::map<std::string, json::Value>;

// Records the phases of one run's start-up.
class StartupRecorder {
 public:
  virtual ~StartupRecorder() = default;
  virtual void Record(std::string_view phase, std::chrono::system_clock::time_point start,
                      std::chrono::nanoseconds duration, std::string_view state) = 0;
};

struct StartupCapture {
  std::string capture_dir;  // empty: the run is not captured
  std::shared_ptr<StartupRecorder> recorder;
  std::function<void()> finish;
};

class RunDiagnosticsStore {
 public:
  virtual ~RunDiagnosticsStore() = default;
  [[nodiscard]] virtual Result<StartupCapture> StartStartup(std::string_view project_id,
                                                            std::string_view session_id,
                                                            std::string_view run_id,
                                                            const DiagnosticsInfo& info) = 0;
  // The secret values are redacted from whatever prompt body the store keeps.
  [[nodiscard]] virtual Error AttachPrompt(std::string_view project_id, std::string_view session_id,
                                           std::string_view run_id,
                                           const std::vector<pluvo::agent::PromptSegment>& segments,
                                           std::string_view digest, int64_t total_bytes,
                                           const DiagnosticsInfo& info,
                                           const std::vector<std::string>& secrets) = 0;
};

}  // namespace pluvo::service::agentapp::engine
