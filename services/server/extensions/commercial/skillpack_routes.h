// The commercial edition's skill-pack route families: the marketplace, publishing and teams,
// each building its service over the online account and the local prompt packs when the router
// is built, and registering its group whatever happened (a group without its service answers
// 503). The edition extension calls them in this order and keeps the services it gets back,
// closing the marketplace when it closes:
//
//   SkillPackRouteHost host{.account = account, .account_error = err, .base_url = url,
//                           .prompt_packs = services.prompt_packs,
//                           .workspace_dir = services.workspace_dir};
//   SkillPackServices built = RegisterSkillPackRoutes(router, host);
//   ... at close: if (built.marketplace) built.marketplace->Close();
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/commercialruntime/account/account.h"
#include "packages/commercialruntime/kolvaneapi/bound_call.h"
#include "packages/commercialruntime/marketplace/marketplace.h"
#include "packages/commercialruntime/publisher/publisher.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "packages/httpserver/router.h"
#include "services/server/extensions/commercial/edition.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::extensions::commercial {

// Release artifacts and publishing archives may hold this many bytes.
inline constexpr int64_t kSkillPackMaxBytes = int64_t{512} << 20;
// Bodies of the skill-pack routes are read up to this many bytes.
inline constexpr size_t kSkillPackMaxBodyBytes = kCommercialBodyLimit;
// Every skill-pack route is registered with it: a body no route could take is refused once
// that much of it has arrived, not held up to the server's default limit first.
inline constexpr httpserver::RouteOptions kSkillPackRoute{.body_limit = kSkillPackMaxBodyBytes};
// Where marketplace downloads are spooled, below the workspace directory.
inline constexpr std::string_view kSkillPackSpoolDir = ".quorvel-pluvo";

struct SkillPackRouteHost {
  // The account service (the edition's, which outlives the routes), or null when building it
  // failed (account_error then says why).
  commercialruntime::account::Service* account = nullptr;
  Error account_error;
  // The online business service's base URL for prompt packs and teams.
  std::string base_url;
  std::shared_ptr<service::promptpacks::PromptPackService> prompt_packs;
  std::string workspace_dir;
};

// Builds the marketplace service and registers "/api/v1/skill-marketplace". Null when the
// service could not be built (its routes then answer 503).
std::shared_ptr<commercialruntime::marketplace::Service> RegisterMarketplaceRoutes(
    httpserver::Router& router, const SkillPackRouteHost& host);

// Builds the publisher service and registers "/api/v1/skill-publisher" and the team routes.
std::shared_ptr<commercialruntime::publisher::Service> RegisterPublisherRoutes(
    httpserver::Router& router, const SkillPackRouteHost& host);

struct SkillPackServices {
  std::shared_ptr<commercialruntime::marketplace::Service> marketplace;
  std::shared_ptr<commercialruntime::publisher::Service> publisher;
};
// The marketplace routes, then the publisher's with the team routes.
SkillPackServices RegisterSkillPackRoutes(httpserver::Router& router,
                                          const SkillPackRouteHost& host);

// "/api/v1/skill-teams" over the publisher service (null: every route answers 503).
void RegisterTeamRoutes(httpserver::Router& router,
                        std::shared_ptr<commercialruntime::publisher::Service> publisher,
                        std::shared_ptr<service::promptpacks::PromptPackService> prompt_packs);

namespace skillpacks {

// The strict body reader of these routes: at most 1 MiB, exactly one JSON value, keys the
// record does not declare refused.
Result<std::string> ReadBody(httpserver::Request& req);
template <typename T>
Error DecodeBody(httpserver::Request& req, T* out) {
  PLUVO_ASSIGN_OR_RETURN(std::string body, ReadBody(req));
  return DecodeOneJSONValue(body, out);
}
// One JSON object of any keys, as its text.
Result<::pluvo::json::Raw> DecodeObjectBody(httpserver::Request& req);

// The answer writer of the marketplace, publisher and team routes: the data, or 401 for a
// lost sign-in, 403 for a refusal of the business service, else a logged 502.
void AnswerError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err);
template <typename T>
void Answer(httpserver::Request& req, httpserver::ResponseWriter& w, const Result<T>& result) {
  if (!result.ok()) return AnswerError(req, w, result.error());
  http::response::OK(req, w, *result);
}

// The account the services are bound to, or the reason there is none.
Result<std::shared_ptr<commercialruntime::kolvaneapi::Account>> AvailableAccount(
    const SkillPackRouteHost& host);

}  // namespace skillpacks
}  // namespace pluvo::extensions::commercial
