// DatabaseWatch: whether the database of a hosted deployment answers, asked once a second
// over a connection of its own, made anew each time (a pool whose connections are all busy
// is no outage; a database that takes no new connection is one) while the application runs. During
// an outage health answers not ready with the cause and requests answer 503 "database unavailable";
// once the database answers again the pools' idle connections, which all broke with it, are dropped
// so that no request finds a dead one.
//
//   auto watch = std::make_shared<DatabaseWatch>(probe_db, resources->pools());
//   app.RunBackground([watch](const Context& ctx) { watch->Run(ctx); });
//   if (Error outage = watch->Outage()) { /* 503 */ }
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/db.h"

namespace pluvo::app {

class DatabaseWatch {
 public:
  // probe is the watch's own pool; pools are those whose idle connections an outage broke.
  DatabaseWatch(std::shared_ptr<sqldb::DB> probe, std::vector<std::shared_ptr<sqldb::DB>> pools,
                std::chrono::milliseconds interval = std::chrono::seconds(1));

  // Nothing while the database answers; else why not, an error whose public text is
  // "database unavailable" (repository::PublicMessage).
  [[nodiscard]] Error Outage() const;

  // The watch's own pool, which its owner closes once Run has returned.
  const std::shared_ptr<sqldb::DB>& ProbePool() const { return probe_; }

  // Asks the database once: a connection failure or no answer within 5 s begins an
  // outage, an answer ends it, and any other failure changes nothing.
  void Probe(const Context& ctx);
  // What a request met: a connection failure begins an outage at once, which the next
  // probe ends when the database answers; anything else changes nothing.
  void Report(const Error& err);
  // Probes until ctx ends.
  void Run(const Context& ctx);

 private:
  std::shared_ptr<sqldb::DB> probe_;
  std::vector<std::shared_ptr<sqldb::DB>> pools_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  Error outage_;
};

}  // namespace pluvo::app
