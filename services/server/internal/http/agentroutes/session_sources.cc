/*
 * Keeps a list of lookups that is copied on every addition, so that a search can walk its own
 * snapshot while others are added.
 */
#include "services/server/internal/http/agentroutes/session_sources.h"

#include <utility>

namespace pluvo::http::agentroutes {

void SessionSources::Add(SessionSourceLookup lookup) {
  // Calling an empty std::function throws, so one is never stored.
  if (!lookup) return;
  std::lock_guard lock(mu_);
  // Copied under the lock, so that two additions at once can't lose one.
  auto next = lookups_ ? std::make_shared<std::vector<SessionSourceLookup>>(*lookups_)
                       : std::make_shared<std::vector<SessionSourceLookup>>();
  next->push_back(std::move(lookup));
  lookups_ = std::move(next);
}

std::optional<SessionSource> SessionSources::Find(const Context& ctx,
                                                  std::string_view session_id) const {
  std::shared_ptr<const std::vector<SessionSourceLookup>> lookups;
  {
    std::lock_guard lock(mu_);
    lookups = lookups_;
  }
  if (!lookups) return std::nullopt;
  // With the lock released, a slow lookup holds up nobody.
  for (const SessionSourceLookup& lookup : *lookups) {
    if (std::optional<SessionSource> found = lookup(ctx, session_id)) return found;
  }
  return std::nullopt;
}

}  // namespace pluvo::http::agentroutes
