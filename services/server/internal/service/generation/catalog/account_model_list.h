// The model list of account mode: only the online provider's image and video routes, each
// checked live by the runtime under one overall limit, a few at a time; a route whose check
// has not finished when the limit runs out is listed with kModelLoadTimeoutReason instead of
// failing the list.
//
//   PLUVO_ASSIGN_OR_RETURN(GenerationModelsResponse models,
//                          ListAccountModels(ctx, PluginView(runtime, install_err)));
#pragma once

#include <chrono>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/catalog_bodies.h"
#include "services/server/internal/service/generation/catalog/plugin_view.h"

namespace pluvo::service::generation::catalog {

struct AccountListLimits {
  std::chrono::nanoseconds overall = std::chrono::seconds(12);
  int checks_at_once = 4;
};

// The installation error, when there is one, is the error.
[[nodiscard]] Result<domain::generationrecords::GenerationModelsResponse> ListAccountModels(
    const Context& ctx, const PluginView& plugins, const AccountListLimits& limits = {});

}  // namespace pluvo::service::generation::catalog
