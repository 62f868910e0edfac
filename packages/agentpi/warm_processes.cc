#include "packages/agentpi/warm_processes.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "packages/base/thread_start.h"

namespace pluvo::agentpi {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{
      .device = st.st_dev,
      .inode = st.st_ino,
      .size = static_cast<int64_t>(st.st_size),
      .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<WarmProcesses> WarmProcesses::New(Options options) {
  return std::shared_ptr<WarmProcesses>(new WarmProcesses(options));
}

WarmProcesses::WarmProcesses(Options options) : options_(options) {
  Result<std::thread> reaper = StartThread<std::thread>([this] { ReapLoop(); });
  if (reaper.ok()) {
    reaper_ = std::move(*reaper);
  } else {
    // Nobody would close what waits: nothing is kept warm, and every pi closes at once.
    options_.max_idle = 0;
  }
}

WarmProcesses::~WarmProcesses() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

std::optional<WarmProcess> WarmProcesses::Take(const std::string& pi_session,
                                               const std::string& launch_key) {
  std::unique_lock lock(mu_);
  auto it = parked_.find(pi_session);
  if (it == parked_.end()) return std::nullopt;
  WarmProcess process = std::move(it->second.process);
  parked_.erase(it);
  lock.unlock();
  std::optional<FileStamp> stamp = StampOf(process.session_file);
  const bool fits = process.launch_key == launch_key && !process.client->Done().Fired() && stamp &&
                    *stamp == process.session_stamp;
  if (fits) return process;
  CloseLater(std::move(process.client));
  return std::nullopt;
}

void WarmProcesses::Park(const std::string& pi_session, WarmProcess process) {
  std::vector<std::shared_ptr<RPCClient>> evicted;
  {
    std::lock_guard lock(mu_);
    if (options_.max_idle == 0 || stopping_) {
      evicted.push_back(std::move(process.client));
    } else {
      auto [it, inserted] = parked_.try_emplace(pi_session);
      if (!inserted) evicted.push_back(std::move(it->second.process.client));
      it->second = Parked{.process = std::move(process), .since = std::chrono::steady_clock::now()};
      while (parked_.size() > options_.max_idle) {
        auto oldest = std::min_element(
            parked_.begin(), parked_.end(),
            [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
        evicted.push_back(std::move(oldest->second.process.client));
        parked_.erase(oldest);
      }
    }
  }
  for (auto& client : evicted) CloseLater(std::move(client));
}

void WarmProcesses::Discard(const std::string& pi_session) {
  std::shared_ptr<RPCClient> client;
  {
    std::lock_guard lock(mu_);
    auto it = parked_.find(pi_session);
    if (it == parked_.end()) return;
    client = std::move(it->second.process.client);
    parked_.erase(it);
  }
  CloseLater(std::move(client));
}

size_t WarmProcesses::Idle() {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void WarmProcesses::CloseLater(std::shared_ptr<RPCClient> client) {
  if (!client) return;
  if (!reaper_.joinable()) {
    client->Close().Ignore();
    return;
  }
  {
    std::lock_guard lock(mu_);
    closing_.push_back(std::move(client));
  }
  cv_.notify_all();
}

void WarmProcesses::ReapLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (stopping_ || now - it->second.since >= options_.idle_timeout) {
        closing_.push_back(std::move(it->second.process.client));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    if (!closing_.empty()) {
      std::vector<std::shared_ptr<RPCClient>> batch = std::move(closing_);
      closing_.clear();
      lock.unlock();
      // Each close waits for its pi to leave; side by side, a stop waits for the slowest only.
      std::vector<std::thread> closers;
      closers.reserve(batch.size());
      for (auto& client : batch) {
        auto close = [client = std::move(client)] { client->Close().Ignore(); };
        Result<std::thread> closer = StartThread<std::thread>(close);
        if (closer.ok()) {
          closers.push_back(std::move(*closer));
        } else {
          close();
        }
      }
      for (std::thread& t : closers) t.join();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    auto next = now + options_.idle_timeout;
    for (const auto& [session, parked] : parked_) {
      next = std::min(next, parked.since + options_.idle_timeout);
    }
    cv_.wait_until(lock, next);
  }
}

}  // namespace pluvo::agentpi
