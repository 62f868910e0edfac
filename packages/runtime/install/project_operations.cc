/*
 * Carries each operation from its start to a final record. StartProjectOperation files the record,
 * its cancel function and its end signal under one id in three maps guarded by mu_, then starts a
 * thread that executes Run. Run calls the body, whose progress and log reports reach the record
 * through Update, writes the outcome, fires the signal and ends the admission. Waiting, listing
 * and cancelling work on the same maps from other threads. The threads sit in tasks_ under
 * tasks_mu_, a separate lock, so they can be joined without holding mu_, which Run needs.
 */
#include "packages/runtime/install/project_operations.h"

#include <algorithm>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/thread_start.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/records/retention.h"

namespace pluvo::runtime::install {
namespace {

using records::Installation;
using records::InstallationLogEntry;
using records::InstallationProgress;
using records::InstallationStep;
using records::WallTime;

void SystemLine(Installation& rec, std::string source, std::string stream, std::string message,
                WallTime now) {
  records::AppendInstallationLog(
      rec,
      {.source = std::move(source), .stream = std::move(stream), .message = std::move(message)},
      now);
}

// Sets the progress, moves the steps to its phase and adds it to the history unless it
// repeats the last value; the history keeps its newest kInstallationHistoryLimit values.
void SetInstallationProgress(Installation& rec, const InstallationProgress& progress,
                             WallTime now) {
  rec.progress = progress;
  records::UpdateInstallationSteps(rec, progress.phase, now);
  // Only the last value is compared, so A, B, A keeps all three. The steps above are updated even
  // for a repeat.
  if (!rec.history.empty() && rec.history.back() == progress) return;
  rec.history.push_back(progress);
  if (rec.history.size() > kInstallationHistoryLimit) {
    // With the limit at 80, an 81st value makes the range one element long, so just the oldest
    // goes.
    rec.history.erase(rec.history.begin(),
                      rec.history.end() - static_cast<std::ptrdiff_t>(kInstallationHistoryLimit));
  }
}

}  // namespace

ProjectOperations::ProjectOperations(handle::Runtime& rt, WallClock clock)
    : rt_(rt), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

ProjectOperations::~ProjectOperations() {
  std::vector<CancelFunc> cancels;
  {
    std::unique_lock lock(mu_);
    // Copied rather than moved, because Run still takes its own entry from the map and calls it.
    for (auto& [id, cancel] : cancels_) cancels.push_back(cancel);
  }
  // Called without mu_, and the join below also needs it free: a cancelled operation still locks
  // mu_ to write its final state.
  for (const CancelFunc& cancel : cancels) cancel();
  std::lock_guard lock(tasks_mu_);
  tasks_.clear();  // joins
}

Result<Installation> ProjectOperations::StartProjectInstallation(
    std::string project_id, std::string kind, std::vector<InstallationStep> steps,
    InstallBody body) {
  // Adapts the install body to the general form. A success then always carries a project, so Run
  // fills in the record's project and its id.
  OperationBody wrapped =
      [body = std::move(body)](
          const Context& ctx, const InstallationReporter& progress,
          const records::InstallationLogReporter& log) -> Result<std::optional<records::Project>> {
    PLUVO_ASSIGN_OR_RETURN(records::Project project, body(ctx, progress, log));
    return std::optional<records::Project>(std::move(project));
  };
  return StartProjectOperation(
      std::move(project_id), std::move(kind), std::move(steps),
      {.phase = "validating", .message = "正在校验安装请求"},
      {.phase = "complete", .message = "安装完成", .completed = 1, .total = 1}, std::move(wrapped));
}

Result<Installation> ProjectOperations::StartProjectOperation(
    std::string project_id, std::string kind, std::vector<InstallationStep> steps,
    InstallationProgress initial, InstallationProgress final_progress, OperationBody body) {
  // Joins threads that have already finished. Apart from the destructor this is the only place
  // that does, so they stay in tasks_ until the next start.
  ReapThreads();
  // Admission makes Close cancel the operation and wait for it; a closed runtime refuses.
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt_.BeginBackground());
  // From here on the admission is held, and each way out must call work.done() once: the two
  // failure returns do it here, otherwise Run does.
  Result<std::string> id = handle::RandomID();
  if (!id.ok()) {
    work.done();
    return id.error();
  }
  // The code below uses steps.front(), so the plan must not be empty.
  if (steps.empty()) {
    steps = records::InstallationPlan(
        {.git = true, .toolchain = true, .commands = true, .services = true});
  }
  const WallTime now = clock_();
  steps.front().state = "running";
  steps.front().started_at = now;

  Installation rec;
  rec.id = *id;
  rec.project_id = std::move(project_id);
  rec.kind = std::move(kind);
  rec.state = "queued";
  rec.progress = initial;
  // Seeding the history means a first report equal to the initial progress is not stored twice.
  rec.history = {initial};
  rec.steps = std::move(steps);
  rec.started_at = rec.updated_at = now;
  SystemLine(rec, "Runtime", "system", initial.message, now);

  auto [ctx, cancel] = WithCancel(work.ctx);
  {
    // All three entries must exist before the thread starts: Run begins with Update, which drops
    // changes for an unknown id, and ends by looking up the other two.
    std::unique_lock lock(mu_);
    installations_[rec.id] = rec;
    cancels_[rec.id] = cancel;
    done_[rec.id] = OneShot();
  }
  auto task = std::make_unique<Task>();
  // The copy in the thread and the one in the task share one signal, which lets ReapThreads see
  // that the thread is done.
  OneShot exited = task->exited;
  Result<std::jthread> thread =
      StartThread([this, ctx = ctx, id = rec.id, final_progress = std::move(final_progress),
                   body = std::move(body), done = work.done, exited]() mutable {
        Run(std::move(ctx), std::move(id), std::move(final_progress), std::move(body),
            std::move(done));
        exited.Fire();
      });
  if (!thread.ok()) {
    // Nothing ran: the operation is not kept, and the admission ends here.
    {
      std::unique_lock lock(mu_);
      installations_.erase(rec.id);
      cancels_.erase(rec.id);
      done_.erase(rec.id);
    }
    cancel();
    work.done();
    return Errorf("starting the operation: %w", thread.error());
  }
  task->thread = std::move(*thread);
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(std::move(task));
  }
  // This is the local copy made before the thread started, so it says "queued" even if the
  // operation is already further along.
  return rec;
}

void ProjectOperations::Run(Context ctx, std::string id, InstallationProgress final_progress,
                            OperationBody body, std::function<void()> done) {
  // Until this runs, a cancel request can already find the record, which is why CancelInstallation
  // counts "queued" as active.
  Update(id, [](Installation& rec) { rec.state = "running"; });

  InstallationReporter progress = [this, id](const InstallationProgress& p) {
    Update(id, [&](Installation& rec) {
      const WallTime now = clock_();
      rec.state = "running";
      SetInstallationProgress(rec, p, now);
      SystemLine(rec, p.phase == "source" ? "Source" : "Runtime", "system", p.message, now);
    });
  };
  records::InstallationLogReporter log = [this, id](records::InstallationLogEntry entry) {
    Update(id, [&](Installation& rec) { records::AppendInstallationLog(rec, entry, clock_()); });
  };
  Result<std::optional<records::Project>> outcome = body(ctx, progress, log);

  const WallTime finished = clock_();
  // The whole outcome is written in one Update, so no reader sees a final state without its error,
  // project or closing log lines.
  Update(id, [&](Installation& rec) {
    rec.finished_at = finished;
    if (outcome.ok()) {
      rec.state = "succeeded";
      SetInstallationProgress(rec, final_progress, finished);
      SystemLine(rec, "Runtime", "system", final_progress.message, finished);
      // An install started with an empty project id gets its real one here; a removal has no
      // project and keeps the id it was given.
      if (*outcome) {
        rec.project_id = (*outcome)->id;
        rec.project = **outcome;
      }
      return;
    }
    const Error& err = outcome.error();
    rec.error = records::CleanInstallationLogMessage(err.Message());
    if (const auto* blocked = As<records::ProjectRemovalBlockedError>(err)) {
      rec.error_code = "files_in_use";
      rec.blockers = blocked->blockers;
      for (const records::ProjectRemovalBlocker& blocker : blocked->blockers) {
        SystemLine(rec, "Runtime", "stderr", records::FormatProjectRemovalBlocker(blocker),
                   finished);
      }
    }
    SystemLine(rec, "Runtime", "stderr", rec.error, finished);
    // The error decides, not the request: a body that succeeds despite a cancel ends as
    // "succeeded", and one that fails for another reason as "failed".
    const bool canceled = Is(err, ErrCanceled());
    rec.state = canceled ? "canceled" : "failed";
    const std::string label(records::OperationKindLabel(rec.kind));
    SetInstallationProgress(
        rec, {.phase = rec.progress.phase, .message = label + (canceled ? "已取消" : "失败")},
        finished);
    // The step that was under way takes the record's final state, so none is left looking active.
    // Steps that had not begun are not touched here.
    auto running = std::find_if(rec.steps.begin(), rec.steps.end(),
                                [](const InstallationStep& s) { return s.state == "running"; });
    if (running != rec.steps.end()) {
      running->state = rec.state;
      running->finished_at = finished;
    }
  });

  CancelFunc cancel;
  OneShot signal;
  {
    std::unique_lock lock(mu_);
    // Removing the entry marks the record as no longer cancelable for PruneLocked and
    // CancelInstallation. The signal stays in done_, so a later wait returns at once.
    if (auto it = cancels_.find(id); it != cancels_.end()) {
      cancel = it->second;
      cancels_.erase(it);
    }
    if (auto it = done_.find(id); it != done_.end()) signal = it->second;
  }
  cancel();
  // Fired after the final state is stored, so a woken waiter does not read a running record.
  signal.Fire();
  {
    std::unique_lock lock(mu_);
    PruneLocked(clock_());
  }
  // Comes last because pruning still reads rt_, and closing the runtime waits for this call.
  done();
}

// Both change and clock_ run while mu_ is held, so neither may call back into a method that locks
// it.
void ProjectOperations::Update(const std::string& id,
                               const std::function<void(Installation&)>& change) {
  std::unique_lock lock(mu_);
  auto it = installations_.find(id);
  if (it == installations_.end()) return;
  change(it->second);
  it->second.updated_at = clock_();
}

// The caller must hold mu_ exclusively, since records and their signals are erased. That is why
// even GetInstallation and ListInstallations take the unique lock.
void ProjectOperations::PruneLocked(WallTime now) {
  std::vector<records::OperationSummary> summaries;
  summaries.reserve(installations_.size());
  for (const auto& [id, rec] : installations_) {
    summaries.push_back({.id = id,
                         .state = rec.state,
                         .updated_at = rec.updated_at,
                         .finished_at = rec.finished_at,
                         .cancelable = cancels_.contains(id)});
  }
  for (const std::string& id : records::ExpiredOperations(summaries, rt_.config().retention, now)) {
    installations_.erase(id);
    done_.erase(id);
  }
}

void ProjectOperations::ReapThreads() {
  std::lock_guard lock(tasks_mu_);
  // Erasing a task destroys its jthread, which joins. The signal fires as the thread's last step,
  // so that wait is short.
  std::erase_if(tasks_, [](const std::unique_ptr<Task>& task) { return task->exited.Fired(); });
}

Result<Installation> ProjectOperations::GetInstallation(std::string_view id) {
  if (!handle::IsIdentifier(id)) return Errorf("invalid installation id %q", id);
  std::unique_lock lock(mu_);
  PruneLocked(clock_());
  auto it = installations_.find(id);
  if (it == installations_.end()) return handle::ErrNotFound();
  return it->second;
}

Error ProjectOperations::WaitInstallation(const Context& ctx, std::string_view id) {
  OneShot signal;
  {
    std::shared_lock lock(mu_);
    auto done = done_.find(id);
    if (done == done_.end() || !installations_.contains(id)) return handle::ErrNotFound();
    // Waiting on a copy lets mu_ go, which Run needs in order to finish, and survives the pruning
    // of the map entry.
    signal = done->second;
  }
  if (!signal.WaitOrEnd(ctx)) return ctx.Err();
  // No error means only that the operation ended, even if it failed; its result is in the record's
  // state.
  return Error();
}

std::vector<Installation> ProjectOperations::ListInstallations() {
  std::vector<Installation> out;
  {
    std::unique_lock lock(mu_);
    PruneLocked(clock_());
    for (const auto& [id, rec] : installations_) out.push_back(rec);
  }
  // Ids are unique, so the tie-break gives a fixed order that does not shift between polls.
  std::sort(out.begin(), out.end(), [](const Installation& a, const Installation& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.id > b.id;
  });
  return out;
}

Result<Installation> ProjectOperations::CancelInstallation(std::string_view id) {
  if (!handle::IsIdentifier(id)) return Errorf("invalid installation id %q", id);
  Installation copy;
  CancelFunc cancel;
  bool active = false;
  bool cancelable = false;
  {
    std::unique_lock lock(mu_);
    auto it = installations_.find(id);
    if (it == installations_.end()) return handle::ErrNotFound();
    if (auto c = cancels_.find(id); c != cancels_.end()) {
      cancel = c->second;
      cancelable = true;
    }
    Installation& rec = it->second;
    active = rec.state == "queued" || rec.state == "running";
    if (active) {
      const std::string message = "正在取消" + std::string(records::OperationKindLabel(rec.kind));
      // A repeated request adds no second log line while the message still stands.
      if (rec.progress.message != message) {
        const WallTime now = clock_();
        SetInstallationProgress(rec, {.phase = rec.progress.phase, .message = message}, now);
        SystemLine(rec, "Runtime", "system", message, now);
        // Set by hand because Update would lock mu_ again.
        rec.updated_at = now;
      }
    }
    copy = rec;
  }
  // Between Run's final Update and the removal of the cancel entry a record is finished yet still
  // has one; active is false then, and nothing is called.
  if (active && cancelable) cancel();
  return copy;
}

}  // namespace pluvo::runtime::install
