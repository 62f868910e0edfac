/*
 * Each method runs one parameterised statement through the shared handle and prefixes a database
 * error with the operation that failed. Insert stamps rows with the database's now() and Sweep
 * measures age against it too, so the instances' own clocks don't affect expiry.
 */
#include "services/server/internal/repository/agents/event_relay_repository.h"

#include <vector>

#include "packages/base/format.h"

namespace pluvo::repository::agents {

Error EventRelayRepository::Insert(const Context& ctx, std::string_view id, std::string_view origin,
                                   std::string_view event_json) const {
  Error err = db_->Exec(ctx,
                        "INSERT INTO agent_event_relay (id, origin, event_json, created_at) "
                        "VALUES (?, ?, ?, now())",
                        std::string(id), std::string(origin), std::string(event_json))
                  .error();
  if (err) return Errorf("recording relayed agent event: %w", err);
  return Error();
}

Result<std::optional<std::string>> EventRelayRepository::Read(const Context& ctx,
                                                              std::string_view id) const {
  Result<std::vector<std::string>> rows = db_->Select<std::string>(
      ctx, "SELECT event_json FROM agent_event_relay WHERE id = ?", std::string(id));
  if (!rows.ok()) return Errorf("reading relayed agent event: %w", rows.error());
  // A missing row is a success holding an empty optional, so callers must check the Result first
  // and then the optional.
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front()));
}

Error EventRelayRepository::Sweep(const Context& ctx, std::chrono::seconds age) const {
  // make_interval takes secs as double precision, hence the cast. The comparison is strict: with
  // an age of 60, a row exactly 60 seconds old stays and one of 61 goes.
  Error err =
      db_->Exec(ctx,
                "DELETE FROM agent_event_relay WHERE created_at < now() - make_interval(secs => ?)",
                static_cast<double>(age.count()))
          .error();
  if (err) return Errorf("sweeping relayed agent events: %w", err);
  return Error();
}

}  // namespace pluvo::repository::agents
