// PostgresLeadership: which one of several server instances on one database runs the work
// that must run once (a background loop over shared rows). The instance that holds a
// session advisory lock on a connection of its own leads; the lock goes with the
// connection, so a leader that dies or loses the database hands the lead on by itself,
// and another instance takes it at its next try.
//
//   auto lead = sqldb::PostgresLeadership::Start(params, 7164083201721);
//   if ((*lead)->Leading()) { ... }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "packages/base/result.h"
#include "packages/sqldb/postgres_driver.h"

namespace pluvo::sqldb {

class PostgresLeadership {
 public:
  // Connecting and trying happen on the leadership's own thread, every retry.
  static Result<std::unique_ptr<PostgresLeadership>> Start(
      PostgresConnParams params, int64_t key,
      std::chrono::milliseconds retry = std::chrono::milliseconds(2000));
  ~PostgresLeadership();  // gives the lead up (the connection closes) and joins
  PostgresLeadership(const PostgresLeadership&) = delete;
  PostgresLeadership& operator=(const PostgresLeadership&) = delete;

  bool Leading() const { return leading_.load(); }

 private:
  PostgresLeadership(PostgresConnParams params, int64_t key, std::chrono::milliseconds retry)
      : params_(std::move(params)), key_(key), retry_(retry) {}
  void Loop();

  const PostgresConnParams params_;
  const int64_t key_;
  const std::chrono::milliseconds retry_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> leading_{false};
  std::thread thread_;
};

}  // namespace pluvo::sqldb
