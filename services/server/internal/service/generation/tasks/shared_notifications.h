// Notification events across the server instances of one hosted deployment. An instance
// tells the others of every notification and task event its streams get, through a
// PostgreSQL notification carrying ids only; each other instance reads a completed
// notification back from its row and hands the event to its own streams. An instance
// ignores its own announcements.
//
//   auto announcer = std::make_shared<NotificationAnnouncer>(db, instance);
//   Notifications notifications(repo, Error(), nullptr,
//                               [announcer](const auto& e) { announcer->Announce(e); });
//   auto receiver = NotificationReceiver::Start(params, instance, notifications);
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/postgres_driver.h"
#include "packages/sqldb/postgres_listener.h"
#include "services/server/internal/service/generation/tasks/notifications.h"

namespace pluvo::service::generation::tasks {

inline constexpr char kNotificationEventChannel[] = "pluvo_notification_events";

// Sends this instance's announcements from a thread of its own, so a publisher never waits
// for the database. A backlog past its bound loses its oldest announcements (a stream
// misses a live event; the notification list still has it).
class NotificationAnnouncer {
 public:
  static constexpr size_t kMaxQueued = 4096;

  NotificationAnnouncer(std::shared_ptr<sqldb::Handle> db, std::string instance);
  ~NotificationAnnouncer();  // sends what is queued, then stops
  NotificationAnnouncer(const NotificationAnnouncer&) = delete;
  NotificationAnnouncer& operator=(const NotificationAnnouncer&) = delete;

  void Announce(const GenerationNotificationEvent& event);

 private:
  void Loop(std::stop_token stop);

  const std::shared_ptr<sqldb::Handle> db_;
  const std::string instance_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> pending_;  // payloads
  std::jthread sender_;
};

class NotificationReceiver {
 public:
  // The notifications must outlive the receiver.
  static Result<std::unique_ptr<NotificationReceiver>> Start(
      sqldb::PostgresConnParams params, std::string instance,
      std::shared_ptr<const Notifications> notifications);
  // Handles one announcement as the listener would; for the listener's thread.
  void Receive(std::string_view payload);
  bool Listening() const { return listener_ && listener_->Connected(); }

 private:
  NotificationReceiver(std::string instance, std::shared_ptr<const Notifications> notifications)
      : instance_(std::move(instance)), notifications_(std::move(notifications)) {}

  const std::string instance_;
  const std::shared_ptr<const Notifications> notifications_;
  std::unique_ptr<sqldb::PostgresListener> listener_;  // last: stops before the rest goes
};

}  // namespace pluvo::service::generation::tasks
