// EventRelayRepository: the live agent events that no session journal keeps (a saved project
// brief's event, say), held for the other instances of one hosted deployment (agent_event_relay,
// PostgreSQL only). The instance that published an event writes its row and announces the id;
// the others read the row by that id. Rows are only for the moment after their announcement:
// older ones are swept.
//
//   EventRelayRepository relay(db);
//   PLUVO_TRY(relay.Insert(ctx, id, "instance-a", event_json));
//   PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> json, relay.Read(ctx, id));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository::agents {

class EventRelayRepository {
 public:
  explicit EventRelayRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}

  [[nodiscard]] Error Insert(const Context& ctx, std::string_view id, std::string_view origin,
                             std::string_view event_json) const;
  // The event's JSON; none once it was swept (or never written).
  [[nodiscard]] Result<std::optional<std::string>> Read(const Context& ctx,
                                                        std::string_view id) const;
  // Removes the rows older than age.
  [[nodiscard]] Error Sweep(const Context& ctx, std::chrono::seconds age) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
