// The skill-pack marketplace routes, the marketplace service's hooks into the local prompt
// packs, and the answer writer and body reader the skill-pack routes share.
#include <string>
#include <utility>

#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/httpserver/router.h"
#include "services/server/extensions/commercial/skillpack_routes.h"
#include "services/server/internal/service/promptpacks/archive/archive.h"
#include "services/server/internal/service/promptpacks/archive/codec/codec.h"

namespace pluvo::extensions::commercial {
namespace {

namespace account = commercialruntime::account;
namespace kolvaneapi = commercialruntime::kolvaneapi;
namespace marketplace = commercialruntime::marketplace;
namespace promptpacks = service::promptpacks;

// Body of POST /installations. The flag picks between Start and StartUpdate, and it stays false
// unless the body sets it, so a plain install is the default.
struct InstallBody {
  std::string package_id;
  std::string release_id;
  bool update = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("packageId", &InstallBody::package_id),
                      json::Field("releaseId", &InstallBody::release_id),
                      json::Field("update", &InstallBody::update));
};

// Answer to a successful claim. Claim reports nothing but an Error, so the value is fixed at true
// and a failed claim is answered through AnswerError instead.
struct ClaimedAnswer {
  bool claimed = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("claimed", &ClaimedAnswer::claimed));
};

// A release artifact is the pack file itself; its manifest names the pack and the version,
// the release is the one the download asked for. The installation reads it again with its
// own checks.
Result<marketplace::Release> DecodeMarketplaceArtifact(
    const Context& ctx, std::string_view artifact, const marketplace::ReleaseRequest& requested) {
  PLUVO_ASSIGN_OR_RETURN(std::string zip, promptpacks::codec::Decode(artifact));
  Result<promptpacks::archive::Bundle> parsed = promptpacks::archive::ParseZip(ctx, zip);
  // The parse result is kept in a variable so that the decoded bytes are wiped before its error is
  // looked at; checking first would return early and skip the wipe. The bundle is read after this
  // point, so its fields must not point into zip.
  kolvaneapi::WipeBytes(zip);
  PLUVO_ASSIGN_OR_RETURN(promptpacks::archive::Bundle bundle, std::move(parsed));
  // The payload is a copy of the artifact as it arrived, still encoded, not the unpacked zip,
  // because commit passes it on to the pack service as a pack file.
  return marketplace::Release{.package_id = bundle.manifest.id,
                              .release_id = requested.release_id,
                              .version = bundle.manifest.version,
                              .payload = std::string(artifact)};
}

// Builds the marketplace service's settings and the callbacks through which it reaches the local
// packs. The callbacks capture the shared pointer by value, not the host reference, so they stay
// valid after this call returns. The pack service must not be null: the callbacks dereference it
// unchecked, and RegisterMarketplaceRoutes tests it before calling.
marketplace::Options MarketplaceOptions(std::shared_ptr<kolvaneapi::Account> acct,
                                        const SkillPackRouteHost& host) {
  std::shared_ptr<promptpacks::PromptPackService> packs = host.prompt_packs;
  marketplace::Options options{
      .base_url = host.base_url, .account = std::move(acct), .maximum_bytes = kSkillPackMaxBytes};
  // With no workspace directory temp_dir keeps its default, which avoids building a path that
  // starts at the filesystem root.
  if (!host.workspace_dir.empty()) {
    options.temp_dir = host.workspace_dir + "/" + std::string(kSkillPackSpoolDir);
  }
  // Tells the marketplace what is installed under an id. A missing pack is a normal answer, the
  // default Installed, while any other lookup error is passed on, so a failed lookup is not
  // mistaken for an absent pack.
  options.existing = [packs](const Context& ctx,
                             std::string_view package_id) -> Result<marketplace::Installed> {
    Result<promptpacks::Pack> pack = packs->GetPack(ctx, package_id);
    if (!pack.ok()) {
      if (Is(pack.error(), promptpacks::ErrPackNotFound())) return marketplace::Installed{};
      return pack.error();
    }
    // A local pack counts as found but carries no release id, which sets it apart from a pack
    // installed from a release.
    if (pack->source == "local") return marketplace::Installed{.found = true};
    return marketplace::Installed{.found = true, .release_id = pack->release_id};
  };
  options.decode = DecodeMarketplaceArtifact;
  options.decode_update = DecodeMarketplaceArtifact;
  options.commit = [packs](const Context& ctx, const marketplace::Release& release) -> Error {
    // A fresh install has update false, giving create_only true, so an existing pack makes it
    // fail; an update passes create_only false along with the release it replaces.
    Result<promptpacks::Pack> installed = packs->InstallDataWithProvenance(
        ctx, "marketplace.qvpack", release.payload,
        promptpacks::InstallProvenance{.create_only = !release.update,
                                       .previous_release_id = release.previous_release_id,
                                       .package_id = release.package_id,
                                       .release_id = release.release_id,
                                       .version = release.version});
    if (!installed.ok()) {
      // The pack service's own error is translated into the marketplace's, and other errors pass
      // through unchanged.
      if (Is(installed.error(), promptpacks::ErrPackExists())) {
        return marketplace::ErrLocalPackageExists();
      }
      return installed.error();
    }
    return Error();
  };
  options.retained_entries = [packs](const Context& ctx, const marketplace::Release& release) {
    return packs->RetainedUpdateEntries(ctx, release.package_id, release.payload);
  };
  return options;
}

}  // namespace

namespace skillpacks {

// Collects the streamed body in memory up to kSkillPackMaxBodyBytes. The size is tested before
// each append, so the buffer does not grow past the limit: were it 10, with 6 bytes held, a chunk
// of 4 would fit and a chunk of 5 would end in the error.
Result<std::string> ReadBody(httpserver::Request& req) {
  std::string body;
  static const Error kTooLarge = Error("request body too large");
  Error err = req.StreamBody([&](std::string_view chunk) -> Error {
    if (body.size() + chunk.size() > kSkillPackMaxBodyBytes) return kTooLarge;
    body.append(chunk);
    return Error();
  });
  if (err) return err;
  return body;
}

// The parsed value serves only to check that the body is a JSON object, so an array or a bare
// string is refused. What is returned is the caller's own text, trimmed, which keeps its key order
// and number spelling.
Result<json::Raw> DecodeObjectBody(httpserver::Request& req) {
  PLUVO_ASSIGN_OR_RETURN(std::string body, ReadBody(req));
  json::Value value;
  PLUVO_TRY(DecodeOneJSONValue(body, &value));
  if (!value.get().is_object()) return Error("request body must be a JSON object");
  return json::Raw(std::string(strings::TrimSpace(body)));
}

// Maps a service error to a status: 401 for a lost sign-in, 403 for a rejection, 502 for the rest.
// Only the last case hands the error itself to the response helper.
void AnswerError(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  if (Is(err, account::ErrSignInExpired()) || Is(err, kolvaneapi::ErrAuthenticationRequired())) {
    return http::response::Error(req, w, 401, "登录已失效，请重新登录");
  }
  if (Is(err, kolvaneapi::ErrRejected())) {
    return http::response::Error(req, w, 403, "当前账号没有此技能包的权限");
  }
  http::response::Fail(req, w, 502, "技能包操作暂未完成，请刷新后重试", err);
}

Result<std::shared_ptr<kolvaneapi::Account>> AvailableAccount(const SkillPackRouteHost& host) {
  // A recorded account error takes precedence over the null check, so the original cause is
  // reported rather than the general message.
  if (host.account_error) return host.account_error;
  if (!host.account) return Error("Quorvel 账号服务未初始化");
  return kolvaneapi::AccountOf(host.account);
}

}  // namespace skillpacks

// Registers the routes even when the service cannot be built, so clients get a 503 with a reason.
// The result is null in that case, and callers must check it.
std::shared_ptr<marketplace::Service> RegisterMarketplaceRoutes(httpserver::Router& router,
                                                                const SkillPackRouteHost& host) {
  std::shared_ptr<marketplace::Service> svc;
  Result<std::shared_ptr<kolvaneapi::Account>> acct = skillpacks::AvailableAccount(host);
  Error failure = acct.ok() ? Error() : acct.error();
  // Without a pack service, svc stays null but failure stays empty, so no warning is logged.
  if (!failure && host.prompt_packs) {
    Result<std::unique_ptr<marketplace::Service>> made =
        marketplace::Service::New(MarketplaceOptions(*acct, host));
    if (made.ok()) {
      svc = std::move(made).value();
    } else {
      failure = made.error();
    }
  }
  if (failure) Log().Warn("Skill marketplace unavailable", {{"error", failure.Message()}});

  httpserver::RouteGroup group = router.Group("/api/v1/skill-marketplace");
  // This lambda's copy of the shared pointer keeps the service alive for the handlers below, which
  // hold only a raw pointer.
  group.Use(
      [svc](httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
        if (!svc) {
          return http::response::ErrorWithReason(req, w, 503, "", {},
                                                 "技能包服务暂不可用，请检查服务地址后重启");
        }
        next();
      });
  // The group answers 503 before any handler runs while svc is null.
  marketplace::Service* m = svc.get();
  group.Get(
      "/catalog",
      [m](httpserver::Request& req, httpserver::ResponseWriter& w) {
        skillpacks::Answer(req, w, m->Catalog(req.Context()));
      },
      kSkillPackRoute);
  group.Post(
      "/packages/:packageId/claim",
      [m](httpserver::Request& req, httpserver::ResponseWriter& w) {
        Error err = m->Claim(req.Context(), req.Param("packageId"));
        if (err) return skillpacks::AnswerError(req, w, err);
        http::response::OK(req, w, ClaimedAnswer{});
      },
      kSkillPackRoute);
  group.Post(
      "/installations",
      [m](httpserver::Request& req, httpserver::ResponseWriter& w) {
        InstallBody body;
        // DecodeBody returns an error, so a true result here means that decoding failed.
        if (skillpacks::DecodeBody(req, &body)) {
          return http::response::ErrorWithReason(req, w, 400, "", {}, "安装参数无效");
        }
        skillpacks::Answer(req, w,
                           body.update
                               ? m->StartUpdate(req.Context(), body.package_id, body.release_id)
                               : m->Start(req.Context(), body.package_id, body.release_id));
      },
      kSkillPackRoute);
  group.Get(
      "/installations",
      [m](httpserver::Request& req, httpserver::ResponseWriter& w) {
        skillpacks::Answer(req, w, m->Operations(req.Context()));
      },
      kSkillPackRoute);
  group.Delete(
      "/installations/:id",
      [m](httpserver::Request& req, httpserver::ResponseWriter& w) {
        skillpacks::Answer(req, w, m->Cancel(req.Context(), req.Param("id")));
      },
      kSkillPackRoute);
  return svc;
}

}  // namespace pluvo::extensions::commercial
