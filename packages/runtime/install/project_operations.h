// ProjectOperations: every change of a runtime project (install, update, attach, removal)
// runs as one background operation. Starting one answers at once with its record; the body
// runs on its own thread and reports progress and log lines, which become the record that
// callers poll, await, list and cancel. Records live only in memory; what must survive a
// crash is the body's own operation journal.
//
//   ProjectOperations ops(rt);
//   PLUVO_ASSIGN_OR_RETURN(records::Installation rec,
//                          ops.StartProjectInstallation("", "install", {}, body));
//   PLUVO_TRY(ops.WaitInstallation(ctx, rec.id));
//   PLUVO_ASSIGN_OR_RETURN(records::Installation done, ops.GetInstallation(rec.id));
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/records/installation.h"

namespace pluvo::runtime::install {

// History values kept per record.
inline constexpr size_t kInstallationHistoryLimit = 80;

using InstallationReporter = std::function<void(const records::InstallationProgress&)>;

// The body of an install-type operation: the project it installed.
using InstallBody = std::function<Result<records::Project>(
    const Context&, const InstallationReporter&, const records::InstallationLogReporter&)>;
// The body of any operation; a removal ends without a project.
using OperationBody = std::function<Result<std::optional<records::Project>>(
    const Context&, const InstallationReporter&, const records::InstallationLogReporter&)>;

using WallClock = std::function<records::WallTime()>;

class ProjectOperations {
 public:
  // rt must outlive this object; clock null: the system clock.
  explicit ProjectOperations(handle::Runtime& rt, WallClock clock = nullptr);
  // Cancels what still runs and waits for it.
  ~ProjectOperations();
  ProjectOperations(const ProjectOperations&) = delete;
  ProjectOperations& operator=(const ProjectOperations&) = delete;

  // Starts from "validating" and ends on "complete"; an empty plan is the full install plan.
  Result<records::Installation> StartProjectInstallation(
      std::string project_id, std::string kind, std::vector<records::InstallationStep> steps,
      InstallBody body);
  // A closed runtime answers "context canceled" and records nothing. The record returned is
  // "queued" with its first step running.
  Result<records::Installation> StartProjectOperation(std::string project_id, std::string kind,
                                                      std::vector<records::InstallationStep> steps,
                                                      records::InstallationProgress initial,
                                                      records::InstallationProgress final_progress,
                                                      OperationBody body);

  Result<records::Installation> GetInstallation(std::string_view id);
  // Until the operation has ended (no error) or ctx ends (its error).
  Error WaitInstallation(const Context& ctx, std::string_view id);
  // Newest start first; equal starts by id, the greater first.
  std::vector<records::Installation> ListInstallations();
  // Asks a queued or running operation to stop; its final state comes later. A finished
  // one is returned unchanged.
  Result<records::Installation> CancelInstallation(std::string_view id);

 private:
  void Run(Context ctx, std::string id, records::InstallationProgress final_progress,
           OperationBody body, std::function<void()> done);
  // Applies change to the record under the write lock; a pruned record drops it.
  void Update(const std::string& id, const std::function<void(records::Installation&)>& change);
  void PruneLocked(records::WallTime now);
  void ReapThreads();

  handle::Runtime& rt_;
  WallClock clock_;

  std::shared_mutex mu_;
  std::map<std::string, records::Installation, std::less<>> installations_;
  std::map<std::string, CancelFunc, std::less<>> cancels_;
  std::map<std::string, OneShot, std::less<>> done_;

  struct Task {
    OneShot exited;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<std::unique_ptr<Task>> tasks_;
};

}  // namespace pluvo::runtime::install
