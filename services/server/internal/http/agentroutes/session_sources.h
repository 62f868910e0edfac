// Where an agent session came from outside the studio (the chat on a messaging platform it is
// bound to), as the session lists show it, and the lookups that answer it. A feature that
// brings sessions in adds its lookup while the router is assembled; the agent API asks them
// at every list, so a lookup added after the API was built is still asked.
//
//   sources->Add([bot](const Context& ctx, std::string_view id) { return bot->Origin(ctx, id); });
//   std::optional<SessionSource> from = sources->Find(ctx, "session-1");
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "services/server/internal/service/agentcontracts/session_source.h"

namespace pluvo::http::agentroutes {

using SessionSource = service::agentcontracts::SessionSource;

// The source of one session, or none when the lookup does not know it.
using SessionSourceLookup =
    std::function<std::optional<SessionSource>(const Context& ctx, std::string_view session_id)>;

class SessionSources {
 public:
  void Add(SessionSourceLookup lookup);

  // The answer of the first lookup, in the order they were added, that knows the session.
  [[nodiscard]] std::optional<SessionSource> Find(const Context& ctx,
                                                  std::string_view session_id) const;

 private:
  mutable std::mutex mu_;
  // Replaced, never changed, so that a Find asks its lookups without the lock.
  std::shared_ptr<const std::vector<SessionSourceLookup>> lookups_;
};

}  // namespace pluvo::http::agentroutes
