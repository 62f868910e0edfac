// The route of a message: its resolution in the plug-in catalog with the checks of text
// requests and of account mode, whether it can run, its reference policy, and the runtime's
// preflight of the provider request.
#include <algorithm>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/service/generation/catalog/catalog_messages.h"
#include "services/server/internal/service/generation/catalog/configured_view.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"

namespace pluvo::service::generation::core {

namespace contract = generationengine;

namespace {

// Compares exactly: a kind with other letter case or surrounding blanks does not match, unlike the
// text check in ResolveGenerationRoute, which trims and folds case.
bool ImageOrVideo(std::string_view kind) {
  return kind == contract::kKindImage || kind == contract::kKindVideo;
}

// A route without a reference policy lists no type, so the answer is false for it.
bool ListsType(const std::optional<contract::ReferencePolicy>& policy, std::string_view type) {
  if (!policy) return false;
  return std::find(policy->types.begin(), policy->types.end(), type) != policy->types.end();
}

}  // namespace

// Account mode checks the kind twice: the requested one before the catalog is asked, and the
// resolved route's afterwards together with its provider. The first check alone would let a route
// of another kind or provider through, since the route is chosen from more than the kind.
Result<contract::ModelRoute> GenerationService::ResolveGenerationRoute(
    const Context& ctx, const domain::generationrecords::GenerationMessageRequest& message) const {
  if (AccountMode() && !ImageOrVideo(message.kind)) return Errorf("Web 暂不支持此生成类型");
  // A text request must name its route. For example, kind " Text " with a route id of blanks is
  // refused here, before the catalog could pick a route for it.
  if (strings::EqualFold(strings::TrimSpace(message.kind), contract::kKindText) &&
      strings::TrimSpace(message.route_id).empty()) {
    return Errorf("普通文本生成需要明确选择模型路由");
  }
  PLUVO_ASSIGN_OR_RETURN(contract::ModelRoute route, Plugins().ResolveRoute(ctx, message));
  if (AccountMode() && (route.provider != catalog::kOnlineProvider || !ImageOrVideo(route.kind))) {
    return Errorf("Web 仅支持 Quorvel 图片和视频生成");
  }
  return route;
}

// Account mode asks the installed runtime about the route id; otherwise the configured view
// decides from the service's settings and credentials. An empty Error means the route can be used.
Error GenerationService::RequireGenerationRouteConfigured(const Context& ctx,
                                                          const contract::ModelRoute& route) const {
  catalog::PluginView plugins = Plugins();
  if (AccountMode()) {
    // Must come before the next line, which dereferences the installed runtime without a check of
    // its own.
    PLUVO_TRY(plugins.RequireRuntime());
    return plugins.InstalledRuntime()->Check(ctx, route.id);
  }
  catalog::ConfiguredView configured(
      std::move(plugins), {.policy = fields_->settings, .credentials = fields_->credentials});
  return configured.RequireConfigured(route);
}

bool GenerationService::RouteConfigured(const std::string& route_id) const {
  // Answers false for a service without fields instead of dereferencing them.
  return fields_ && fields_->catalog->RouteConfigured(route_id);
}

Result<std::optional<contract::ModelRoute>> GenerationService::LookupGenerationRouteDeclaration(
    const std::string& route_id) const {
  return Plugins().LookupRouteDeclaration(route_id);
}

// Audio and video are allowed only where the route's policy lists them, so a route without a
// policy allows neither and keeps the default max_bytes.
inputs::ReferenceResolutionPolicy GenerationService::ReferencePolicy(
    const contract::ModelRoute& route) const {
  inputs::ReferenceResolutionPolicy policy{
      .accepts_reference_urls = route.supports_reference_urls,
      .kind = route.kind,
      .allows_audio = ListsType(route.reference_policy, "audio"),
      .allows_video = ListsType(route.reference_policy, "video"),
  };
  // Without an installed runtime, declared keeps its default; with one, it tells whether the
  // runtime itself finds the route.
  if (generationplugins::Runtime* runtime = Plugins().InstalledRuntime()) {
    policy.declared = runtime->FindRoute(route.id).has_value();
  }
  if (route.reference_policy) policy.max_bytes = route.reference_policy->max_bytes;
  return policy;
}

// The route takes no part in the check: the runtime judges the request alone, and a missing
// runtime is returned as an error first.
Error GenerationService::ValidateGenerationRequest(const Context& ctx,
                                                   const contract::Request& request,
                                                   const contract::ModelRoute& /*route*/) const {
  catalog::PluginView plugins = Plugins();
  PLUVO_TRY(plugins.RequireRuntime());
  return plugins.InstalledRuntime()->Preflight(ctx, request);
}

}  // namespace pluvo::service::generation::core
