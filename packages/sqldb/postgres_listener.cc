/*
 * Keeps a PostgreSQL connection listening on a background thread, hands incoming payloads to a
 * callback, and sends payloads with pg_notify. Loop connects, issues LISTEN, then alternates
 * between waiting on the socket and draining what arrived; a failure closes the connection and,
 * after a pause, the cycle starts over. The PGconn stays on that thread, so other threads share
 * only the two atomic flags with it.
 */
#include "packages/sqldb/postgres_listener.h"

#include <errno.h>
#include <poll.h>

#include <utility>

#include "packages/base/format.h"
#include "packages/base/thread_start.h"
#include "packages/sqldb/postgres_connect.h"
#include "packages/sqldb/pq_library.h"

namespace pluvo::sqldb {
using namespace ::pluvo::sqldb::pqlib;

namespace {

// How often the thread looks at its stop flag while nothing arrives.
constexpr int kListenSliceMs = 100;

// The name goes unquoted into the LISTEN text, so this check keeps other SQL out of it. Unquoted
// names fold to lowercase while pg_notify takes its channel as given, so uppercase would make the
// two sides miss each other.
bool ValidNotifyChannel(std::string_view channel) {
  if (channel.empty() || channel.size() > 63) return false;
  if (channel[0] >= '0' && channel[0] <= '9') return false;
  for (char c : channel) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Waits for the socket to be readable within one slice; false when the connection failed.
bool WaitListenReadable(PGconn* pg, bool* ready) {
  struct pollfd p {};
  p.fd = PQsocket(pg);
  if (p.fd < 0) return false;
  p.events = POLLIN;
  int rc = ::poll(&p, 1, kListenSliceMs);
  // A signal gives rc -1 with EINTR, which counts as a slice with nothing to read.
  if (rc < 0 && errno != EINTR) return false;
  *ready = rc > 0;
  return true;
}

// Runs one command on the listener's connection and reads its results to the end.
bool RunListenCommand(PGconn* pg, const std::string& sql, const std::atomic<bool>& stop) {
  if (PQsendQuery(pg, sql.c_str()) == 0) return false;
  bool ok = true;
  while (!stop.load()) {
    if (PQconsumeInput(pg) == 0) return false;
    if (PQisBusy(pg) != 0) {
      bool ready = false;
      if (!WaitListenReadable(pg, &ready)) return false;
      continue;
    }
    PGresult* r = PQgetResult(pg);
    // A null ends the command's results. Until then libpq takes no new command, so a failed result
    // is only remembered and reading goes on.
    if (r == nullptr) return ok;
    if (PQresultStatus(r) != PGRES_COMMAND_OK) ok = false;
    PQclear(r);
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<PostgresListener>> PostgresListener::Start(PostgresConnParams params,
                                                                  PostgresListenerOptions options) {
  if (!ValidNotifyChannel(options.channel)) {
    return Error("sqldb: invalid notification channel", ErrorKind::kInvalidInput);
  }
  if (!options.on_notify) {
    return Error("sqldb: a listener needs a notification callback", ErrorKind::kInvalidInput);
  }
  PLUVO_TRY(LoadPqLibrary());
  std::unique_ptr<PostgresListener> listener(
      new PostgresListener(std::move(params), std::move(options)));
  // The thread keeps a plain pointer, which stays valid when the unique_ptr moves to the caller;
  // the destructor joins before the members go.
  PLUVO_ASSIGN_OR_RETURN(listener->thread_,
                         StartThread<std::thread>([l = listener.get()] { l->Loop(); }));
  return listener;
}

PostgresListener::PostgresListener(PostgresConnParams params, PostgresListenerOptions options)
    : params_(std::move(params)), options_(std::move(options)) {}

PostgresListener::~PostgresListener() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PostgresListener::Loop() {
  Context ctx = Context::Background();
  while (!stop_.load()) {
    Result<PGconn*> made = internal::ConnectPostgres(ctx, params_, std::chrono::seconds(5));
    if (made.ok()) {
      PGconn* pg = *made;
      if (RunListenCommand(pg, "LISTEN " + options_.channel, stop_)) {
        connected_.store(true);
        if (options_.on_connected) options_.on_connected();
        while (!stop_.load()) {
          bool ready = false;
          if (!WaitListenReadable(pg, &ready)) break;
          if (!ready) continue;
          if (PQconsumeInput(pg) == 0) break;
          // One read can bring several notifications and poll sees only new socket data, so one
          // left queued would wait for later traffic.
          while (PGnotify* n = PQnotifies(pg)) {
            // Copied first because extra lives in the block that PQfreemem releases.
            std::string payload = n->extra != nullptr ? n->extra : "";
            PQfreemem(n);
            options_.on_notify(payload);
          }
        }
        connected_.store(false);
      }
      PQfinish(pg);
    }
    // A pause before the next try, still answering a stop promptly.
    for (auto left = options_.retry; left.count() > 0 && !stop_.load();
         left -= std::chrono::milliseconds(kListenSliceMs)) {
      // A retry of 250 ms sleeps 100, 100 and 50 ms, then left is -50 and the loop ends.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kListenSliceMs)));
    }
  }
}

Error NotifyPostgres(const Context& ctx, Handle& db, std::string_view channel,
                     std::string_view payload) {
  if (!ValidNotifyChannel(channel)) {
    return Error("sqldb: invalid notification channel", ErrorKind::kInvalidInput);
  }
  return db.Exec(ctx, "SELECT pg_notify(?, ?)", std::string(channel), std::string(payload)).error();
}

}  // namespace pluvo::sqldb
