// Credit estimates and the provider prompt preview: what the generation screens show before
// anything is submitted. Neither stores anything.
#include <chrono>
#include <optional>
#include <utility>

#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/core/service_fields.h"
#include "services/server/internal/service/generation/inputs/compact_strings.h"
#include "services/server/internal/service/generation/inputs/reference_bindings.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::core {

namespace dg = domain::generationrecords;
namespace contract = generationengine;

namespace {

// How long the runtime may take to price one request.
constexpr std::chrono::seconds kEstimateTimeout(15);

// For requests that are turned away with an error; the text becomes the message the client sees.
Error EstimateRefusal(std::string_view kind, std::string text) {
  return dg::WrapError(kind, Error(std::move(text)));
}

// For requests that get an answer without a price. The result is a success, so a caller has to
// read the state to learn that there is no amount.
contract::Estimate EstimateInState(std::string_view state, std::string_view reason = "") {
  return contract::Estimate{.state = std::string(state), .reason = std::string(reason)};
}

}  // namespace

Result<contract::Estimate> GenerationService::EstimateGenerationCredits(
    const Context& ctx, contract::EstimateRequest request) const {
  // Admission, route declaration and plug-ins are all taken from this view, so one call cannot mix
  // two accounts' state.
  const GenerationService view = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(WorkspaceLease lease, view.BeginWorkspaceAdmission(ctx));
  // Declared before plugins, so on return the plug-in view is released first and the workspace
  // after it.
  OnExit admitted(std::move(lease));

  // Trimmed in place because this same object is handed to the runtime later.
  request.route_id = strings::TrimSpaceCopy(request.route_id);
  // Which metric was wrong stays out of the answer: the client only learns that its
  // parameters cannot be priced.
  if (request.route_id.empty() || request.ValidateMetrics()) {
    return EstimateRefusal(dg::kErrorKindInvalidInput,
                           "费用预估参数无效 / Invalid cost estimate parameters");
  }
  // Two failures are kept apart: a lookup that broke is unavailable, and one that worked but found
  // no route is not_found.
  Result<std::optional<contract::ModelRoute>> declared =
      view.LookupGenerationRouteDeclaration(request.route_id);
  if (!declared.ok()) return dg::WrapError(dg::kErrorKindUnavailable, declared.error());
  if (!declared->has_value()) return EstimateRefusal(dg::kErrorKindNotFound, "生成模型不存在");
  const contract::ModelRoute& route = **declared;
  // Pricing is tested before the version, so an unpriced route answers not_applicable even to a
  // stale version.
  if (!route.pricing) return EstimateInState(modelplugins::pluginapi::kEstimateNotApplicable);
  const std::string_view version = strings::TrimSpace(request.version_id);
  // A blank version skips the check, so a client that sends none is priced against the current
  // route.
  if (!version.empty() && version != route.version_id) {
    return EstimateRefusal(dg::kErrorKindInvalidInput, "模型版本已更新，请刷新参数后重试");
  }

  const catalog::PluginView plugins = view.Plugins();  // keeps the runtime for the call
  generationplugins::Runtime* runtime = plugins.InstalledRuntime();
  if (!runtime) {
    return EstimateInState(modelplugins::pluginapi::kEstimateUnavailable, "estimate_unavailable");
  }
  // The limit is derived from ctx, so a caller with 200 ms left gets 200 ms, not fifteen seconds.
  auto [limited, cancel] = WithTimeout(ctx, kEstimateTimeout);
  Result<contract::Estimate> estimate = runtime->Estimate(limited, request);
  cancel();
  // A failed or timed-out estimate becomes an ordinary answer with the same state and reason as a
  // missing runtime.
  if (!estimate.ok()) {
    return EstimateInState(modelplugins::pluginapi::kEstimateUnavailable, "estimate_unavailable");
  }
  return estimate;
}

Result<std::string> GenerationService::PreviewGenerationProviderPrompt(
    const Context& ctx, std::string_view project_id,
    const dg::GenerationProviderPromptPreviewRequest& request) const {
  // Built from trimmed and deduplicated fields so that the checks below see a blank value as
  // missing.
  dg::GenerationMessageRequest message{
      .kind = strings::TrimSpaceCopy(request.kind),
      .project_id = scope::GenerationProjectIDForRequest(project_id, ""),
      .route_id = strings::TrimSpaceCopy(request.route_id),
      .prompt = strings::TrimSpaceCopy(request.prompt),
      .reference_urls = inputs::UniqueCompactStrings(request.reference_urls),
      .reference_asset_ids = inputs::UniqueCompactStrings(request.reference_asset_ids),
      .reference_bindings =
          inputs::NormalizeGenerationReferenceBindings(request.reference_bindings),
  };
  if (message.project_id.empty()) {
    return EstimateRefusal(dg::kErrorKindInvalidInput, "缺少 projectId");
  }
  if (message.route_id.empty()) return EstimateRefusal(dg::kErrorKindInvalidInput, "缺少 routeId");
  Result<contract::ModelRoute> route = ResolveGenerationRoute(ctx, message);
  if (!route.ok()) return dg::WrapError(dg::kErrorKindInvalidInput, route.error());
  // The kind comes from the resolved route, since the request may leave its own blank.
  return DocumentContext().ProviderPrompt(ctx, route->kind, message);
}

}  // namespace pluvo::service::generation::core
