#include "packages/sqldb/postgres_leadership.h"

#include <errno.h>
#include <poll.h>

#include <string>
#include <utility>

#include "packages/base/thread_start.h"
#include "packages/sqldb/postgres_connect.h"
#include "packages/sqldb/pq_library.h"

namespace pluvo::sqldb {
using namespace ::pluvo::sqldb::pqlib;

namespace {

constexpr int kLeadSliceMs = 100;

// Runs one query on the connection and gives its single text value; nullopt when the
// connection failed or the query did not answer one row.
std::optional<std::string> QueryOne(PGconn* pg, const std::string& sql,
                                    const std::atomic<bool>& stop) {
  if (PQsendQuery(pg, sql.c_str()) == 0) return std::nullopt;
  std::optional<std::string> value;
  bool failed = false;
  while (!stop.load()) {
    if (PQconsumeInput(pg) == 0) return std::nullopt;
    if (PQisBusy(pg) != 0) {
      struct pollfd p {};
      p.fd = PQsocket(pg);
      p.events = POLLIN;
      if (p.fd < 0 || (::poll(&p, 1, kLeadSliceMs) < 0 && errno != EINTR)) return std::nullopt;
      continue;
    }
    PGresult* r = PQgetResult(pg);
    if (r == nullptr) return failed ? std::nullopt : value;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQnfields(r) == 1) {
      value = std::string(PQgetvalue(r, 0, 0));
    } else {
      failed = true;
    }
    PQclear(r);
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<PostgresLeadership>> PostgresLeadership::Start(
    PostgresConnParams params, int64_t key, std::chrono::milliseconds retry) {
  PLUVO_TRY(LoadPqLibrary());
  std::unique_ptr<PostgresLeadership> lead(new PostgresLeadership(std::move(params), key, retry));
  PLUVO_ASSIGN_OR_RETURN(lead->thread_, StartThread<std::thread>([l = lead.get()] { l->Loop(); }));
  return lead;
}

PostgresLeadership::~PostgresLeadership() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void PostgresLeadership::Loop() {
  const Context ctx = Context::Background();
  const std::string take = "SELECT pg_try_advisory_lock(" + std::to_string(key_) + ")";
  PGconn* pg = nullptr;
  while (!stop_.load()) {
    if (pg == nullptr) {
      Result<PGconn*> made = internal::ConnectPostgres(ctx, params_, std::chrono::seconds(5));
      if (made.ok()) pg = *made;
    }
    if (pg != nullptr) {
      // A leader asks again too: the answer is still true while its lock is held, and a
      // lost connection shows here.
      std::optional<std::string> got = QueryOne(pg, take, stop_);
      if (!got) {
        leading_.store(false);
        PQfinish(pg);
        pg = nullptr;
      } else if (*got == "t" && !leading_.load()) {
        leading_.store(true);
      } else if (*got == "t") {
        // Held twice now; the lock counts, so give the extra one back.
        QueryOne(pg, "SELECT pg_advisory_unlock(" + std::to_string(key_) + ")", stop_);
      }
    }
    for (auto left = retry_; left.count() > 0 && !stop_.load();
         left -= std::chrono::milliseconds(kLeadSliceMs)) {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kLeadSliceMs)));
    }
  }
  leading_.store(false);
  if (pg != nullptr) PQfinish(pg);
}

}  // namespace pluvo::sqldb
