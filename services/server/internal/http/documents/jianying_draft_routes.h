// The JianYing draft export's own route: POST /workspace/episodes/:documentId/jianying-draft
// on the project group.
//
//   handlers.feature_routes.push_back(documents::JianyingDraftRoutes(NewJianyingDraft(service)));
#pragma once

#include "services/server/internal/http/documents/jianying_draft.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::documents {

void RegisterJianyingDraftRoutes(routes::APIGroups& groups, const JianyingDraft& drafts);

// RegisterJianyingDraftRoutes over drafts, for the route table to call.
[[nodiscard]] routes::FeatureRoutes JianyingDraftRoutes(JianyingDraft drafts);

}  // namespace pluvo::http::documents
