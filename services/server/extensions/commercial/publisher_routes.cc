// The skill-pack publisher routes: the publisher's packages, preparations of local packs,
// submissions and release downloads.
#include <string>
#include <utility>

#include "packages/base/log.h"
#include "packages/httpserver/router.h"
#include "services/server/extensions/commercial/edition.h"
#include "services/server/extensions/commercial/skillpack_routes.h"

namespace pluvo::extensions::commercial {
namespace {

namespace kolvaneapi = commercialruntime::kolvaneapi;
namespace publisher = commercialruntime::publisher;
namespace promptpacks = service::promptpacks;

// Wires HTTP routes for publishing local skill packs onto a publisher service that is built once,
// at registration. A group guard runs ahead of the handlers: a missing service, account or pack
// service gives 503, a missing credential gives the sign-in error, and otherwise the handler runs.
// Handlers decode a strict JSON body where they take one, call the service and pass its result to
// the shared answer writer, which picks the status. A preparation also calls back into the local
// pack service for the archive bytes. The same publisher service is handed to the team routes and
// returned to the caller.
struct PreparationTarget {
  std::string scope;
  std::string team_id;
  std::string publication_id;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scope", &PreparationTarget::scope),
                      json::Field("teamId", &PreparationTarget::team_id),
                      json::Field("publicationId", &PreparationTarget::publication_id));
};

struct PreparationBody {
  // Fields the client leaves out stay at their defaults: {"packageId":"local.mine","target":{}}
  // decodes with an empty scope, which the handler then fills in.
  std::string package_id;
  PreparationTarget target;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("packageId", &PreparationBody::package_id),
                      json::Field("target", &PreparationBody::target));
};

constexpr std::string_view kInvalidPublishBody = "发布参数无效";

}  // namespace

// Returns null when the account is unavailable, the pack service is null or the publisher could
// not be built. The routes are registered in each of these cases, so callers must check the result
// before using it.
std::shared_ptr<publisher::Service> RegisterPublisherRoutes(httpserver::Router& router,
                                                            const SkillPackRouteHost& host) {
  std::shared_ptr<publisher::Service> svc;
  std::shared_ptr<kolvaneapi::Account> acct;
  Result<std::shared_ptr<kolvaneapi::Account>> available = skillpacks::AvailableAccount(host);
  Error failure = available.ok() ? Error() : available.error();
  if (!failure) acct = *available;
  // A null prompt_packs skips the build without setting failure, so no warning is logged for it;
  // the guard tests packs itself and still answers 503.
  if (!failure && host.prompt_packs) {
    Result<std::unique_ptr<publisher::Service>> made = publisher::Service::New(
        {.base_url = host.base_url, .account = acct, .maximum_bytes = kSkillPackMaxBytes});
    if (made.ok()) {
      svc = std::move(made).value();
    } else {
      failure = made.error();
    }
  }
  if (failure) Log().Warn("Skill publisher unavailable", {{"error", failure.Message()}});

  std::shared_ptr<promptpacks::PromptPackService> packs = host.prompt_packs;
  httpserver::RouteGroup group = router.Group("/api/v1/skill-publisher");
  // The shared pointers are captured by value on purpose: the handlers below hold only raw
  // pointers, and this closure keeps their targets alive for as long as the router keeps the
  // middleware.
  group.Use([svc, acct, packs](httpserver::Request& req, httpserver::ResponseWriter& w,
                               const httpserver::Next& next) {
    // Must come first, because the credential lookup dereferences acct.
    if (!svc || !acct || !packs) {
      return http::response::Error(req, w, 503, "技能包发布服务暂不可用");
    }
    // Nobody signed in: the 401 comes before any route runs.
    Result<commercialruntime::account::Credential> cred = acct->CurrentCredential(req.Context());
    if (!cred.ok()) return skillpacks::AnswerError(req, w, cred.error());
    next();
  });
  // The team routes are outside this group, so the guard above does not cover them; they get svc
  // and packs, null or not, to make their own check.
  RegisterTeamRoutes(router, svc, packs);

  // The guard answers 503 before any handler runs while svc or packs is null.
  publisher::Service* p = svc.get();
  promptpacks::PromptPackService* pp = packs.get();
  group.Get(
      "/packages",
      [p](httpserver::Request& req, httpserver::ResponseWriter& w) {
        w.Header().Set("Cache-Control", "no-store");
        skillpacks::Answer(req, w, p->Packages(req.Context()));
      },
      kSkillPackRoute);
  group.Post(
      "/preparations",
      [p, pp](httpserver::Request& req, httpserver::ResponseWriter& w) {
        PreparationBody body;
        if (skillpacks::DecodeBody(req, &body)) {
          return http::response::Error(req, w, 400, kInvalidPublishBody);
        }
        // Runs after decoding, so an absent scope and an explicit "" both become "market".
        if (body.target.scope.empty()) body.target.scope = "market";
        const Context& ctx = req.Context();
        // Captures ctx and body by reference, so it may run only during the PrepareTarget call
        // below. body.package_id names the local pack to read, while publication_id is the id it
        // is published under.
        auto export_pack =
            [&](std::string_view publication_id, std::string_view version,
                const std::vector<std::string>& sources) -> Result<publisher::ExportedArchive> {
          PLUVO_ASSIGN_OR_RETURN(promptpacks::ExportedPack exported,
                                 pp->ExportPublicationSnapshot(ctx, body.package_id, publication_id,
                                                               version, sources));
          return publisher::ExportedArchive{.file_name = std::move(exported.file_name),
                                            .data = std::move(exported.data)};
        };
        Result<publisher::Preparation> prep =
            p->PrepareTarget(ctx, body.package_id, body.target.scope, body.target.team_id,
                             body.target.publication_id, export_pack);
        // Pack errors raised inside export_pack come back through PrepareTarget and get their own
        // status here. Other errors fall through to Answer, which maps them to 401, 403 or a
        // logged 502.
        if (!prep.ok()) {
          const Error& err = prep.error();
          if (Is(err, promptpacks::ErrPackNotFound())) {
            return http::response::Error(req, w, 404, "本地技能包不存在");
          }
          if (Is(err, promptpacks::ErrPackReadOnly())) {
            return http::response::Error(req, w, 403, "只能发布自己创建的本地技能包");
          }
          if (Is(err, promptpacks::ErrInvalidPack())) {
            return http::response::Error(req, w, 400, "技能包内容不完整，请检查并保存后再发布");
          }
        }
        skillpacks::Answer(req, w, prep);
      },
      kSkillPackRoute);
  group.Post(
      "/releases",
      [p](httpserver::Request& req, httpserver::ResponseWriter& w) {
        publisher::SubmitInput input;
        if (skillpacks::DecodeBody(req, &input)) {
          return http::response::Error(req, w, 400, kInvalidPublishBody);
        }
        skillpacks::Answer(req, w, p->Submit(req.Context(), input));
      },
      kSkillPackRoute);
  group.Get(
      "/releases/:id/artifact",
      [p](httpserver::Request& req, httpserver::ResponseWriter& w) {
        // Held whole (up to the publisher's limit) so that a failed download sends no part of it.
        std::string archive;
        Error err = p->Download(req.Context(), req.Param("id"), [&](std::string_view chunk) {
          archive.append(chunk);
          return Error();
        });
        // Checked before the download headers are set, so an error answer is not marked as an
        // attachment.
        if (err) return skillpacks::AnswerError(req, w, err);
        w.Header().Set("Content-Disposition", "attachment; filename=skill-package.qvpack");
        w.Header().Set("Cache-Control", "no-store");
        w.Header().Set("Content-Type", std::string(kolvaneapi::kPackContentType));
        w.WriteHeader(200);
        // The status line is already written by now, so a failed write could not be turned into an
        // error answer.
        w.Write(archive).Ignore();
      },
      kSkillPackRoute);
  return svc;
}

SkillPackServices RegisterSkillPackRoutes(httpserver::Router& router,
                                          const SkillPackRouteHost& host) {
  SkillPackServices out;
  out.marketplace = RegisterMarketplaceRoutes(router, host);
  out.publisher = RegisterPublisherRoutes(router, host);
  return out;
}

void RegisterCommercialSkillPackRoutes(CommercialEdition& edition, httpserver::Router& engine,
                                       const http::router::RuntimeExtensionServices& services) {
  Result<commercialruntime::account::Service*> account = edition.Account();
  // A failed account does not stop registration: the null pointer and its error travel in the
  // host, and the routes then answer 503.
  SkillPackServices built =
      RegisterSkillPackRoutes(engine, {.account = account.ok() ? *account : nullptr,
                                       .account_error = account.ok() ? Error() : account.error(),
                                       .base_url = edition.MarketplaceBaseURL(),
                                       .prompt_packs = services.prompt_packs,
                                       .workspace_dir = services.workspace_dir});
  // The closer holds its own shared copy, which keeps the marketplace alive until the edition
  // closes it.
  if (built.marketplace) {
    edition.AddCloser([marketplace = built.marketplace] { marketplace->Close(); });
  }
}

}  // namespace pluvo::extensions::commercial
