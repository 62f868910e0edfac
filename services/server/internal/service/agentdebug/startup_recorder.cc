/*
 * Keeps a run's start-up phases in memory and lets one writer thread turn them into a JSON file.
 * Record changes the list under mu_ and wakes the writer; Run waits out the coalescing time, then
 * has WriteSnapshot copy the list and write it without holding the lock. Stop raises stopping_,
 * and the writer answers with one last snapshot before it is joined.
 */
#include "services/server/internal/service/agentdebug/startup_recorder.h"

#include <utility>

#include "packages/base/thread_start.h"
#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo::service::agentdebug {
namespace {

bool ValidPhaseName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The state "interrupted" is not among them: only the final snapshot gives it.
bool KnownState(std::string_view state) {
  return state == "running" || state == "complete" || state == "failed" || state == "cancelled";
}

}  // namespace

StartupRecorder::StartupRecorder(std::string path, std::chrono::milliseconds coalesce)
    : path_(std::move(path)), coalesce_(coalesce), started_at_(Time::Now()) {
  // A debugging record: without its writer the start goes on unrecorded.
  Result<std::thread> writer = StartThread<std::thread>([this] { Run(); });
  if (writer.ok()) writer_ = std::move(*writer);
}

StartupRecorder::~StartupRecorder() { Stop(); }

void StartupRecorder::Record(std::string_view phase, std::chrono::system_clock::time_point start,
                             std::chrono::nanoseconds duration, std::string_view state) {
  if (!ValidPhaseName(phase) || start == std::chrono::system_clock::time_point{} ||
      !KnownState(state)) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    Phase* found = nullptr;
    for (Phase& p : phases_) {
      if (p.name == phase && p.start == start) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) {
      // Reached only for a new phase, so the kept ones still update when the list is full. The
      // dropped phase wakes nobody; partial_ shows in the next write.
      if (phases_.size() >= kMaxStartupPhases) {
        partial_ = true;
        return;
      }
      found = &phases_.emplace_back();
      found->name = std::string(phase);
      found->start = start;
      found->started_at = Time(std::chrono::time_point_cast<Time::TimePoint::duration>(start));
    }
    found->state = std::string(state);
    found->has_duration = state != "running";
    // Nanoseconds to milliseconds: 1,500,000 ns gives 1.5.
    found->duration_ms = found->has_duration ? static_cast<double>(duration.count()) / 1e6 : 0;
    notified_ = true;
  }
  wake_.notify_one();
}

void StartupRecorder::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
  });
  // A second caller waits here until the first has joined, then finds nothing left to join. A
  // recorder whose thread never started passes straight through.
  std::lock_guard join(join_mu_);
  if (writer_.joinable()) writer_.join();
}

int StartupRecorder::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void StartupRecorder::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return notified_ || stopping_; });
    if (stopping_) break;
    // Records in the next moments ride on this write.
    const bool stopped = wake_.wait_for(lock, coalesce_, [this] { return stopping_; });
    if (stopped) break;
    // Cleared before the lock is let go, so a record that arrives during the write sets it again
    // and gets a write of its own.
    notified_ = false;
    lock.unlock();
    WriteSnapshot(false);
    lock.lock();
  }
  // WriteSnapshot takes mu_ itself, and the mutex is not recursive.
  lock.unlock();
  WriteSnapshot(true);
}

void StartupRecorder::WriteSnapshot(bool final_snapshot) {
  std::vector<Phase> phases;
  bool partial = false;
  {
    std::lock_guard lock(mu_);
    phases = phases_;
    partial = partial_;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (Phase& p : phases) {
    // Only this copy changes. A phase still running at the end makes the document partial, even if
    // none was dropped.
    if (final_snapshot && p.state == "running") {
      p.state = "interrupted";
      partial = true;
    }
    nlohmann::ordered_json item = {{"phase", p.name},
                                   {"startedAt", FormatRFC3339Nano(p.started_at)}};
    item["durationMs"] = p.has_duration ? nlohmann::ordered_json(p.duration_ms) : nullptr;
    item["state"] = p.state;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc = {{"schemaVersion", 1},
                                {"startedAt", FormatRFC3339Nano(started_at_)},
                                {"phases", std::move(list)},
                                {"partial", partial}};
  // A failed write is left alone: the next one replaces the file.
  WriteJSONFileAtomic(path_, doc.dump()).Ignore();
  std::lock_guard lock(mu_);
  ++writes_;
}

}  // namespace pluvo::service::agentdebug
