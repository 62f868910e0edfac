// The gateway's live model catalog: the manifest fetched for the signed-in account (or the
// public catalog without one), checked whole, compiled and cached with the account it was
// loaded for. Check admits a route only while the cache is at most 60 s old, belongs to the
// current account and still declares the route unchanged.
//
//   quorvel::RemoteCatalog catalog(WithDefaults(config));
//   PLUVO_ASSIGN_OR_RETURN(generationengine::ModelCatalog loaded, catalog.Load(ctx));
//   PLUVO_TRY(catalog.Check(ctx, route));
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::providers::quorvel {

// The route without its presentation-only fields, and the equality of two routes on it.
[[nodiscard]] generationengine::ModelRoute RemoteExecutionRoute(
    const generationengine::ModelRoute& route);
[[nodiscard]] bool SameRemoteRoute(const generationengine::ModelRoute& a,
                                   const generationengine::ModelRoute& b);

// The public catalog's address: the base URL's path without its trailing "/" and one
// trailing "/api/v1", followed by "/ai/api/v1/generation/catalog".
[[nodiscard]] Result<std::string> PublicCatalogURL(std::string_view base_url);

class RemoteCatalog {
 public:
  static constexpr auto kStaleAfter = std::chrono::seconds(60);

  // config has its defaults applied.
  explicit RemoteCatalog(Config config, const TimeSource& time = RealTime());

  // Fetches, checks and compiles the manifest and replaces the cache; a failure at the
  // fetch, the format or the compile keeps the cache, a credential failure empties it (unless
  // ctx had ended: a lookup given up on is no change of account).
  [[nodiscard]] Result<generationengine::ModelCatalog> Load(const Context& ctx);
  void Invalidate();
  // The route is still exactly what the current account's fresh manifest declares.
  [[nodiscard]] Error Check(const Context& ctx, const generationengine::ModelRoute& route);
  // A copy of the route's compiled model while the cache declares the route unchanged.
  [[nodiscard]] std::optional<RemoteModel> Definition(
      const generationengine::ModelRoute& route) const;

 private:
  void InvalidateUnlessCut(const Context& ctx);
  Result<Response> Fetch(const Context& ctx, const std::string& base, const std::string& subject);

  const Config config_;
  const Gateway gateway_;
  const TimeSource& time_;
  mutable std::shared_mutex mu_;  // never held during a fetch or a compile
  std::string subject_;
  std::optional<Clock::time_point> loaded_at_;
  std::map<std::string, RemoteModel> models_;
};

}  // namespace pluvo::providers::quorvel
