// The document area of serve: a project's workspace state, documents, sections, folders, exchange
// files and history over the workspace's document service, the document tool approvals and the
// agents' selection cards, and the retired agent document-operation routes (which need no service).
#pragma once

#include <memory>

#include "services/server/internal/app/feature.h"

namespace pluvo::app::documentsmodule {

// The answers carry the project reference assets when given (and, in the web target, no project
// directory).
[[nodiscard]] http::router::AreaBuilder Routes(
    std::shared_ptr<service::workspacestate::Service> state,
    std::shared_ptr<const service::media::ProjectAssets> project_assets, bool web_mode);

[[nodiscard]] Result<Feature> Start(const FeatureContext& shared,
                                    const kernel::ModuleContext& module);

}  // namespace pluvo::app::documentsmodule
