// PostgresListener: a connection of its own that listens on one notification channel and
// hands every payload to a callback on its own thread. Several server instances on one
// database learn of each other's writes this way. A lost connection is made again after a
// pause; on_connected runs after every (re)connection, once the channel is listened on, so
// the caller can read what it may have missed meanwhile.
//
//   auto listener = sqldb::PostgresListener::Start(params, {.channel = "pluvo_events",
//                                                           .on_notify = [](std::string_view p)
//                                                           {}});
//   sqldb::NotifyPostgres(ctx, *db, "pluvo_events", "payload");
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/db.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/postgres_driver.h"

namespace pluvo::sqldb {

struct PostgresListenerOptions {
  std::string channel;  // lowercase letters, digits and '_', not starting with a digit
  std::function<void(std::string_view payload)> on_notify;
  std::function<void()> on_connected;
  std::chrono::milliseconds retry{1000};
};

class PostgresListener {
 public:
  // Fails only for an invalid channel or missing callback; connecting happens on the thread.
  static Result<std::unique_ptr<PostgresListener>> Start(PostgresConnParams params,
                                                         PostgresListenerOptions options);
  ~PostgresListener();  // stops and joins
  PostgresListener(const PostgresListener&) = delete;
  PostgresListener& operator=(const PostgresListener&) = delete;

  // Whether the channel is listened on right now.
  bool Connected() const { return connected_.load(); }

 private:
  PostgresListener(PostgresConnParams params, PostgresListenerOptions options);
  void Loop();

  const PostgresConnParams params_;
  const PostgresListenerOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

// Sends payload on channel through the pool (pg_notify, so the payload is a bound value).
[[nodiscard]] Error NotifyPostgres(const Context& ctx, Handle& db, std::string_view channel,
                                   std::string_view payload);

}  // namespace pluvo::sqldb
