// Live agent events across the server instances of one hosted deployment. Every instance
// journals its events in the shared database; the announcer tells the others, through a
// PostgreSQL notification that carries only ids (session, sequence range), which session
// has new events, and each other instance's receiver reads those rows from the journal and
// hands them to its own subscribers. An instance ignores its own announcements.
//
//   auto announcer = std::make_shared<AgentEventAnnouncer>(db, instance);
//   AgentEventBroker broker(journal, normalize, RealTime(),
//                           [announcer](const AgentEvent& e) { announcer->Announce(e); });
//   auto receiver = AgentEventReceiver::Start(params, instance, load, broker);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/postgres_driver.h"
#include "packages/sqldb/postgres_listener.h"
#include "services/server/internal/service/events/broker.h"

namespace pluvo::service::events {

inline constexpr char kAgentEventChannel[] = "pluvo_agent_events";

// Sends the announcements of this instance from a thread of its own, so a publisher never
// waits for the database; announcements of one session still waiting are merged.
class AgentEventAnnouncer {
 public:
  AgentEventAnnouncer(std::shared_ptr<sqldb::Handle> db, std::string instance);
  ~AgentEventAnnouncer();  // sends what is queued, then stops
  AgentEventAnnouncer(const AgentEventAnnouncer&) = delete;
  AgentEventAnnouncer& operator=(const AgentEventAnnouncer&) = delete;

  // Events without a sequence (never journaled) are not announced.
  void Announce(const AgentEvent& event);

 private:
  struct Range {
    std::string project;
    int64_t first = 0;
    int64_t last = 0;
  };
  void Loop(std::stop_token stop);

  const std::shared_ptr<sqldb::Handle> db_;
  const std::string instance_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Range> pending_;  // by session
  std::jthread sender_;
};

// Reads a session's journaled events above a sequence (the chat journal's LoadAgentEvents).
using LoadEventsFunc = std::function<Result<std::vector<AgentEvent>>(
    const Context&, std::string_view project_id, std::string_view session_id,
    int64_t after_sequence, int limit)>;

class AgentEventReceiver {
 public:
  // The broker must outlive the receiver.
  static Result<std::shared_ptr<AgentEventReceiver>> Start(sqldb::PostgresConnParams params,
                                                           std::string instance,
                                                           LoadEventsFunc load,
                                                           AgentEventBroker& broker);
  // Handles one announcement as the listener would; for the listener's thread.
  void Receive(std::string_view payload);
  // Whether announcements are heard right now.
  bool Listening() const { return listener_ && listener_->Connected(); }

 private:
  AgentEventReceiver(std::string instance, LoadEventsFunc load, AgentEventBroker& broker)
      : instance_(std::move(instance)), load_(std::move(load)), broker_(broker) {}

  const std::string instance_;
  const LoadEventsFunc load_;
  AgentEventBroker& broker_;
  std::mutex mu_;
  std::map<std::string, int64_t> delivered_;           // the last sequence handed out, by session
  std::unique_ptr<sqldb::PostgresListener> listener_;  // last: stops before the rest goes
};

}  // namespace pluvo::service::events
