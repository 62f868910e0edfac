// Live agent events across the server instances of one hosted deployment. Every instance
// journals its events in the shared database; the announcer tells the others, through a
// PostgreSQL notification that carries only ids (session, sequence range), which session
// has new events, and each other instance's receiver reads those rows from the journal and
// hands them to its own subscribers. An event no session journal keeps (a saved project
// brief's, say) is written to the relay table and announced by its row's id. Announcements go
// out in the order of publishing and each is handed on in that order, so the other instances'
// subscribers see one instance's events as its own do. An instance ignores its own
// announcements.
//
//   auto announcer = std::make_shared<AgentEventAnnouncer>(db, instance);
//   AgentEventBroker broker(journal, normalize, RealTime(),
//                           [announcer](const AgentEvent& e) { announcer->Announce(e); });
//   auto receiver = AgentEventReceiver::Start(params, db, instance, load, broker);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "services/server/internal/repository/agents/event_relay_repository.h"
#include "services/server/internal/service/events/broker.h"

namespace pluvo::service::events {

inline constexpr char kAgentEventChannel[] = "pluvo_agent_events";

// Sends the announcements of this instance from a thread of its own, so a publisher never
// waits for the database; announcements of one session still waiting are merged while no
// relayed event came after them.
class AgentEventAnnouncer {
 public:
  AgentEventAnnouncer(std::shared_ptr<sqldb::Handle> db, std::string instance);
  ~AgentEventAnnouncer();  // sends what is queued, then stops
  AgentEventAnnouncer(const AgentEventAnnouncer&) = delete;
  AgentEventAnnouncer& operator=(const AgentEventAnnouncer&) = delete;

  // A journaled event (with its sequence) is announced by its session's range; any other is
  // relayed whole.
  void Announce(const AgentEvent& event);

 private:
  struct Pending {
    std::string session;  // empty: a relayed event
    std::string project;
    int64_t first = 0;
    int64_t last = 0;
    std::shared_ptr<const AgentEvent> relayed;
  };
  void Loop(std::stop_token stop);
  // Whether a range was announced (a relayed event is sent once, whatever befalls it).
  bool Send(const Pending& pending);
  void Relay(const AgentEvent& event);

  const std::shared_ptr<sqldb::Handle> db_;
  const std::string instance_;
  const repository::agents::EventRelayRepository relay_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Pending> pending_;  // in the order of publishing
  size_t relayed_pending_ = 0;
  std::chrono::steady_clock::time_point last_sweep_;
  std::jthread sender_;
};

// Reads a session's journaled events above a sequence (the chat journal's LoadAgentEvents).
using LoadEventsFunc = std::function<Result<std::vector<AgentEvent>>(
    const Context&, std::string_view project_id, std::string_view session_id,
    int64_t after_sequence, int limit)>;

class AgentEventReceiver {
 public:
  // The broker must outlive the receiver; relayed events are read through db.
  static Result<std::shared_ptr<AgentEventReceiver>> Start(sqldb::PostgresConnParams params,
                                                           std::shared_ptr<sqldb::Handle> db,
                                                           std::string instance,
                                                           LoadEventsFunc load,
                                                           AgentEventBroker& broker);
  // Handles one announcement as the listener would; for the listener's thread.
  void Receive(std::string_view payload);
  // Whether announcements are heard right now.
  bool Listening() const { return listener_ && listener_->Connected(); }

 private:
  AgentEventReceiver(std::shared_ptr<sqldb::Handle> db, std::string instance, LoadEventsFunc load,
                     AgentEventBroker& broker)
      : relay_(std::move(db)),
        instance_(std::move(instance)),
        load_(std::move(load)),
        broker_(broker) {}
  void ReceiveRange(const std::string& project, const std::string& session, int64_t first,
                    int64_t last);
  void ReceiveRelayed(const std::string& id);

  const repository::agents::EventRelayRepository relay_;
  const std::string instance_;
  const LoadEventsFunc load_;
  AgentEventBroker& broker_;
  std::mutex mu_;
  std::map<std::string, int64_t> delivered_;  // the last sequence handed out, by session
  std::atomic<bool> connected_once_{false};
  std::unique_ptr<sqldb::PostgresListener> listener_;  // last: stops before the rest goes
};

}  // namespace pluvo::service::events
