/*
 * Assembles the Quorvel plugin as a set of callbacks over one shared State. The callbacks that
 * build new providers or price a request first check the route's shape, then pass
 * ResolveRouteConfig, then look up the model's definition in the catalog. The gate returns a copy
 * of the config with the resolved base URL, and that copy goes to the provider. Request validation
 * and task resumption do not pass the gate.
 */
#include "packages/providers/quorvel/plugin.h"

#include <memory>
#include <utility>

#include "packages/providers/quorvel/estimates.h"
#include "packages/providers/quorvel/images.h"
#include "packages/providers/quorvel/models.h"
#include "packages/providers/quorvel/remote_catalog.h"
#include "packages/providers/quorvel/text.h"
#include "packages/providers/quorvel/validation.h"
#include "packages/providers/quorvel/video.h"

namespace pluvo::providers::quorvel {
namespace {

namespace gen = generationengine;

Error CatalogModelChanged() { return Error("Quorvel 模型目录已变化，请刷新后重试"); }

// A synchronous route only; one marked async is not a text route, whatever its kind and adapter.
bool IsTextRoute(const gen::ModelRoute& route) {
  return route.provider == kProviderID && route.kind == "text" && route.adapter == "quorvel.text" &&
         !route.async;
}

// What every operation of one record shares for its whole life.
struct State {
  State(Config c, const TimeSource& time)
      : config(std::move(c)), catalog(config, time), models(time) {
    access.client = config.client;
    access.base_url = config.base_url;
    // The lambda holds its own shared_ptr, so the source stays alive without the lambda depending
    // on this State.
    std::shared_ptr<CredentialSource> source = config.credentials;
    access.credential =
        [source](const Context& ctx) -> Result<std::pair<std::string, std::string>> {
      PLUVO_ASSIGN_OR_RETURN(Credential credential, CurrentCredential(ctx, source.get(), ""));
      return std::make_pair(credential.access_token, credential.subject_id);
    };
    access.authentication_required = [] { return ErrSignInRequired(); };
  }

  // The route gate; the first failure is the result.
  Result<Config> ResolveRouteConfig(const Context& ctx, const gen::ModelRoute& route) {
    // No hook set means the provider is enabled.
    if (config.enabled && !config.enabled()) {
      return Error("Quorvel 在当前版本不可用 / Quorvel is unavailable in this edition");
    }
    // The account's own list is asked first, so a signed-out user or a model the account lacks is
    // reported before the catalog is checked.
    PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const ModelSet> available,
                           models.Available(ctx, access));
    if (available->count(route.model) == 0) {
      return Error("Quorvel 当前未启用此模型 / Model is unavailable for this Quorvel account");
    }
    PLUVO_TRY(catalog.Check(ctx, route));
    PLUVO_ASSIGN_OR_RETURN(std::string base, APIBaseURL(config.base_url));
    // Only the error matters here; the credential itself is dropped.
    PLUVO_TRY(CurrentCredential(ctx, config.credentials.get(), "").error());
    // The shared config is const and keeps its URL as configured, so the resolved base goes into a
    // copy.
    Config gated = config;
    gated.base_url = std::move(base);
    return gated;
  }

  // Must stay declared before catalog: members are built in declaration order, and catalog's
  // constructor is given this one.
  const Config config;
  RemoteCatalog catalog;
  AccountModels models;
  ModelAccess access;
};

}  // namespace

gen::Plugin Plugin(Config config, const TimeSource& time) {
  // Each callback below captures this pointer by value, so the state lives until the last of them
  // is gone, and they share one catalog and one model cache.
  auto state = std::make_shared<State>(WithDefaults(std::move(config)), time);
  gen::Plugin plugin;
  plugin.id = kProviderID;
  plugin.catalog.providers.push_back(
      {.id = kProviderID, .label = "Quorvel", .provider_type = "aggregator"});
  plugin.catalog_source = gen::CatalogSource{
      .label = "Quorvel",
      .refresh_interval = kCatalogRefreshInterval,
      .refresh_timeout = kCatalogRefreshTimeout,
      .load = [state](const Context& ctx) { return state->catalog.Load(ctx); },
  };
  plugin.concurrency_kinds = {"image", "video"};
  plugin.queue_policy =
      gen::QueuePolicy{.scope = "plugin", .max_concurrent = state->config.max_concurrent};

  plugin.check = [state](const Context& ctx, const gen::ModelRoute& route) -> Error {
    // Async routes need the artifact store, so they are refused before any account or catalog
    // work.
    if (route.async && !state->config.artifacts) return Error("当前宿主未配置 Quorvel 视频暂存");
    return state->ResolveRouteConfig(ctx, route).error();
  };
  plugin.validate_request = [state](gen::Request request, gen::ModelRoute route) -> Error {
    // A text request is validated by building its body and keeping only the error; the other
    // routes are checked against the catalog entry's parameters.
    if (IsTextRoute(route)) return TextRequestBody(request, route).error();
    std::optional<RemoteModel> model = state->catalog.Definition(route);
    if (!model) return CatalogModelChanged();
    return ValidateParams(model->entry, request.params,
                          static_cast<int64_t>(request.reference_urls.size()));
  };
  plugin.estimate = [state](const Context& ctx, const gen::EstimateRequest& request,
                            const gen::ModelRoute& route) -> Result<gen::Estimate> {
    // Other kinds, text included, get a plain "not_applicable" without passing the gate, so they
    // need no sign-in or network.
    if (route.kind != "image" && route.kind != "video") {
      return gen::Estimate{.state = "not_applicable"};
    }
    PLUVO_ASSIGN_OR_RETURN(Config gated, state->ResolveRouteConfig(ctx, route));
    std::optional<RemoteModel> model = state->catalog.Definition(route);
    // Passing the gate does not guarantee a definition: the lookup is a separate step and may come
    // back empty.
    if (!model) return CatalogModelChanged();
    return EstimateCredits(ctx, gated, model, route, request);
  };
  plugin.create = [state](const Context& ctx,
                          const gen::ModelRoute& route) -> Result<std::shared_ptr<gen::Provider>> {
    // The counterpart of the async capability below: video and anything marked async is refused
    // here.
    if (route.async || (route.kind != "image" && route.kind != "text")) {
      return Error("不是 Quorvel 同步图片或文本路由");
    }
    PLUVO_ASSIGN_OR_RETURN(Config gated, state->ResolveRouteConfig(ctx, route));
    std::optional<RemoteModel> model = state->catalog.Definition(route);
    if (!model) return CatalogModelChanged();
    if (IsTextRoute(route)) {
      return std::make_shared<TextProvider>(std::move(gated), route, model->subject);
    }
    return std::make_shared<ImageProvider>(std::move(gated), route, std::move(model));
  };
  plugin.async = gen::AsyncCapability{
      .state_version = 1,
      .create = [state](const Context& ctx, const gen::ModelRoute& route)
          -> Result<std::shared_ptr<gen::AsyncProvider>> {
        // Needs all three: the video kind, the async mark and an artifact store.
        if (route.kind != "video" || !route.async || !state->config.artifacts) {
          return Error("Quorvel 视频路由或暂存不可用");
        }
        PLUVO_ASSIGN_OR_RETURN(Config gated, state->ResolveRouteConfig(ctx, route));
        std::optional<RemoteModel> model = state->catalog.Definition(route);
        if (!model) return CatalogModelChanged();
        return std::make_shared<VideoProvider>(std::move(gated), route, std::move(model));
      },
      // Resumption needs neither the catalog nor the gate: the stored state proves the task.
      .resume = [state](const Context& ctx,
                        const gen::TaskRef& ref) -> Result<std::shared_ptr<gen::AsyncProvider>> {
        return ResumeVideoProvider(ctx, state->config, ref);
      },
  };
  plugin.create_text_stream =
      [state](const Context& ctx,
              const gen::ModelRoute& route) -> Result<std::shared_ptr<gen::TextStreamProvider>> {
    if (!IsTextRoute(route)) return Error("不是 Quorvel 文本路由");
    PLUVO_ASSIGN_OR_RETURN(Config gated, state->ResolveRouteConfig(ctx, route));
    std::optional<RemoteModel> model = state->catalog.Definition(route);
    if (!model) return CatalogModelChanged();
    // Streams come from the same TextProvider class that create uses for text routes, built from
    // the same inputs.
    return std::make_shared<TextProvider>(std::move(gated), route, model->subject);
  };
  return plugin;
}

}  // namespace pluvo::providers::quorvel
