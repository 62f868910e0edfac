// Test helpers of the events package: an in-memory session journal and a captured log.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"

namespace pluvo::service::events::testing {

// Numbers events per session as the chat journal does, and can be told to fail.
class MemoryJournal {
 public:
  Result<AgentEvent> Append(const AgentEvent& event) {
    std::lock_guard lock(mu_);
    if (fail_) return fail_;
    if (strings::TrimSpace(event.session_id).empty()) {
      return Errorf("agent event sessionID is required");
    }
    AgentEvent stored = event;
    stored.sequence = ++next_[stored.session_id];
    appended_.push_back(stored);
    return stored;
  }

  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  std::vector<AgentEvent> Appended() const {
    std::lock_guard lock(mu_);
    return appended_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> next_;
  std::vector<AgentEvent> appended_;
  Error fail_;
};

// Routes the process logger into memory for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : handler_(std::make_shared<log::MemoryHandler>()), before_(log::Default()) {
    log::SetDefault(log::Logger(handler_));
  }
  ~CapturedLog() { log::SetDefault(before_); }

  std::vector<log::Record> With(std::string_view message) const {
    std::vector<log::Record> out;
    for (log::Record& r : handler_->Records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<log::Record> All() const { return handler_->Records(); }
  static std::string Attr(const log::Record& r, std::string_view key) {
    return log::MemoryHandler::AttrText(r, key);
  }

 private:
  std::shared_ptr<log::MemoryHandler> handler_;
  log::Logger before_;
};

inline AgentEvent Event(std::string type, std::string id = "", std::string session = "s1") {
  AgentEvent e;
  e.id = std::move(id);
  e.session_id = std::move(session);
  e.type = std::move(type);
  e.run_id = "r1";
  return e;
}

}  // namespace pluvo::service::events::testing
