// The publishing-team routes: a pass-through of the team endpoints of the online business
// service, the team's packages, maintenance requests and maintenance copies made locally.
#include <string>
#include <utility>

#include "packages/httpserver/router.h"
#include "services/server/extensions/commercial/skillpack_routes.h"

namespace pluvo::extensions::commercial {
namespace {

namespace kolvaneapi = commercialruntime::kolvaneapi;
namespace publisher = commercialruntime::publisher;
namespace promptpacks = service::promptpacks;

// Body of a successful edit-copy answer, for example {"packId":"p9"}; kJsonFields sets the key
// clients see.
struct PackIDAnswer {
  std::string pack_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("packId", &PackIDAnswer::pack_id));
};

// The forwarded path below the team, from the route.
using TeamSuffix = std::string (*)(const httpserver::Request& req);

// Serves the routes that act on the collection or on the team itself, so nothing follows the team
// id.
std::string NoSuffix(const httpserver::Request&) { return ""; }
// For userId u7 this gives "/members/u7". The id goes in as it came, so forward checks it before
// calling this.
std::string MemberSuffix(const httpserver::Request& req) {
  return "/members/" + req.Param("userId");
}
std::string MemberRoleSuffix(const httpserver::Request& req) {
  return "/members/" + req.Param("userId") + "/role";
}

}  // namespace

// Every route sits behind the group's middleware, and most only relay through TeamRequest. A null
// svc or packs is accepted here: the routes are still registered and answer 503 where the missing
// service is needed.
void RegisterTeamRoutes(httpserver::Router& router, std::shared_ptr<publisher::Service> svc,
                        std::shared_ptr<promptpacks::PromptPackService> packs) {
  httpserver::RouteGroup group = router.Group("/api/v1/skill-teams");
  group.Use(
      [svc](httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
        // Set before the service check, so the 503 carries it too.
        w.Header().Set("Cache-Control", "no-store");
        // Returning without next() keeps a request from reaching a handler, which is why the
        // handlers use p without a null check.
        if (!svc) return http::response::Error(req, w, 503, "团队服务暂不可用");
        next();
      });
  // The handlers hold this bare pointer; the shared_ptr captured by the middleware above is what
  // keeps the service alive for them.
  publisher::Service* p = svc.get();

  // Builds a relaying handler. The suffix is either fixed text or computed per request: POST
  // /api/v1/skill-teams/t1/members/u7/role calls TeamRequest with team t1 and suffix
  // "/members/u7/role". The suffix text is captured by value because the handler outlives this
  // call.
  auto forward = [p](std::string suffix_text, TeamSuffix suffix_of) {
    return [p, suffix_text, suffix_of](httpserver::Request& req, httpserver::ResponseWriter& w) {
      json::Raw body;
      // Any method but GET has its body decoded, the DELETE of a member included; a GET passes the
      // default json::Raw on.
      if (req.Method() != "GET") {
        Result<json::Raw> decoded = skillpacks::DecodeObjectBody(req);
        if (!decoded.ok()) return http::response::Error(req, w, 400, "团队操作参数无效");
        body = std::move(decoded).value();
      }
      std::string user_id = req.Param("userId");
      // An empty userId skips the check, as on the routes that have no such segment. It must run
      // before suffix_of puts the id into the forwarded path.
      if (!user_id.empty() && !kolvaneapi::ValidMarketplaceID(user_id)) {
        return http::response::Error(req, w, 400, "成员标识无效");
      }
      // A function wins over the fixed text, so suffix_text matters only where suffix_of is null.
      std::string suffix = suffix_of ? suffix_of(req) : suffix_text;
      skillpacks::Answer(
          req, w, p->TeamRequest(req.Context(), req.Method(), req.Param("teamId"), suffix, body));
    };
  };
  group.Get("", forward("", NoSuffix), kSkillPackRoute);
  group.Post("", forward("", NoSuffix), kSkillPackRoute);
  group.Get("/:teamId", forward("", NoSuffix), kSkillPackRoute);
  group.Get("/:teamId/members", forward("/members", nullptr), kSkillPackRoute);
  group.Post("/:teamId/members/resolve", forward("/members/resolve", nullptr), kSkillPackRoute);
  group.Post("/:teamId/members", forward("/members", nullptr), kSkillPackRoute);
  group.Delete("/:teamId/members/:userId", forward("", MemberSuffix), kSkillPackRoute);
  group.Post("/:teamId/members/:userId/role", forward("", MemberRoleSuffix), kSkillPackRoute);
  group.Post("/:teamId/owner", forward("/owner", nullptr), kSkillPackRoute);
  group.Post("/:teamId/leave", forward("/leave", nullptr), kSkillPackRoute);

  group.Post(
      "/:teamId/packages/:packageId/maintenance",
      [p](httpserver::Request& req, httpserver::ResponseWriter& w) {
        Result<json::Raw> body = skillpacks::DecodeObjectBody(req);
        if (!body.ok()) {
          return http::response::ErrorWithReason(req, w, 400, "", {}, "团队包维护参数无效");
        }
        skillpacks::Answer(
            req, w,
            p->TeamMaintenance(req.Context(), req.Param("teamId"), req.Param("packageId"), *body));
      },
      kSkillPackRoute);
  group.Post(
      "/:teamId/packages/:packageId/edit-copy",
      [p, packs](httpserver::Request& req, httpserver::ResponseWriter& w) {
        // Only an empty object (or null) is a valid body.
        Result<std::string> raw = skillpacks::ReadBody(req);
        // A failed read becomes a failed value, so unreadable and unparsable bodies both end in
        // the 400 below.
        Result<json::Value> value = raw.ok() ? json::Parse(*raw) : Result<json::Value>(raw.error());
        // {} and null pass; [] and {"name":"x"} do not. value.ok() comes first because the other
        // tests read the parsed value.
        const bool empty_body =
            value.ok() && (value->is_null() || (value->get().is_object() && value->get().empty()));
        if (!empty_body) {
          return http::response::ErrorWithReason(req, w, 400, "", {}, "维护副本参数无效");
        }
        // Checked here rather than in the middleware, so the relayed routes work without the local
        // pack service.
        if (!packs) {
          return http::response::ErrorWithReason(req, w, 503, "", {}, "本地技能包服务暂不可用");
        }
        const Context& ctx = req.Context();
        const std::string package_id = req.Param("packageId");
        // Handed to MakeMaintenanceCopy, which supplies the release id to compare with. It refers
        // to ctx, package_id and packs of this request, so it must not be kept beyond that call.
        auto copy = [&](std::string_view release_id) -> Result<std::string> {
          PLUVO_ASSIGN_OR_RETURN(promptpacks::Pack local, packs->GetPack(ctx, package_id));
          // The fork is made from the local pack, so a local release r1 against a given r2 is
          // refused before anything is forked.
          if (local.release_id != release_id) {
            return Error("请先安装或更新到团队包最新版本，再创建维护副本");
          }
          PLUVO_ASSIGN_OR_RETURN(promptpacks::Pack forked,
                                 packs->ForkPublicationPack(
                                     ctx, local.id,
                                     promptpacks::ForkPackInput{.name = local.name,
                                                                .version = local.version,
                                                                .description = local.description}));
          // The id of the new fork, not of the pack it was made from.
          return forked.id;
        };
        Result<std::string> made =
            p->MakeMaintenanceCopy(ctx, req.Param("teamId"), package_id, copy);
        // Must precede the read of *made, which holds an id only on success.
        if (!made.ok()) return skillpacks::AnswerError(req, w, made.error());
        http::response::OK(req, w, PackIDAnswer{.pack_id = *made});
      },
      kSkillPackRoute);
  group.Get(
      "/:teamId/packages",
      [p](httpserver::Request& req, httpserver::ResponseWriter& w) {
        skillpacks::Answer(req, w, p->TeamCatalog(req.Context(), req.Param("teamId")));
      },
      kSkillPackRoute);
}

}  // namespace pluvo::extensions::commercial
