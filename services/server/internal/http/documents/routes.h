// The document area's own routes on the project group: the workspace state, documents,
// relations, resources, sections, folders, exchange files and the history of documents and
// sections, the document tool approvals, the selection cards (of the account-wide agent on the
// API group too) and the two retired document-operation routes; and the episodes feature's,
// below /workspace/episodes/:documentId: the preview video at /preview.mp4, and the saved
// timeline, its resolved form and its save.
//
//   handlers.feature_routes.push_back(documents::Routes(NewWorkspace(service, tests, assets)));
//   handlers.feature_routes.push_back(documents::Routes(NewEpisodePreview(...)));
//   handlers.feature_routes.push_back(documents::Routes(NewEpisodeTimelines(timelines, missing)));
#pragma once

#include "services/server/internal/http/documents/agent_selections.h"
#include "services/server/internal/http/documents/document_exchange_handlers.h"
#include "services/server/internal/http/documents/document_history_handlers.h"
#include "services/server/internal/http/documents/document_operations.h"
#include "services/server/internal/http/documents/document_tool_approvals.h"
#include "services/server/internal/http/documents/episode_preview.h"
#include "services/server/internal/http/documents/episode_timelines.h"
#include "services/server/internal/http/documents/section_folder_handlers.h"
#include "services/server/internal/http/documents/workspace.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::documents {

void RegisterRoutes(routes::APIGroups& groups, const Workspace& handler);
void RegisterRoutes(routes::APIGroups& groups, const SectionsAndFolders& handler);
void RegisterRoutes(routes::APIGroups& groups, const DocumentExchange& handler);
void RegisterRoutes(routes::APIGroups& groups, const DocumentHistory& handler);
void RegisterRoutes(routes::APIGroups& groups, const DocumentToolApprovals& handler);
void RegisterRoutes(routes::APIGroups& groups, const AgentSelections& handler);
void RegisterRoutes(routes::APIGroups& groups, const DocumentOperations& handler);
void RegisterRoutes(routes::APIGroups& groups, const EpisodePreview& handler);
void RegisterRoutes(routes::APIGroups& groups, const EpisodeTimelines& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(Workspace handler);
[[nodiscard]] routes::FeatureRoutes Routes(SectionsAndFolders handler);
[[nodiscard]] routes::FeatureRoutes Routes(DocumentExchange handler);
[[nodiscard]] routes::FeatureRoutes Routes(DocumentHistory handler);
[[nodiscard]] routes::FeatureRoutes Routes(DocumentToolApprovals handler);
[[nodiscard]] routes::FeatureRoutes Routes(AgentSelections handler);
[[nodiscard]] routes::FeatureRoutes Routes(DocumentOperations handler);
[[nodiscard]] routes::FeatureRoutes Routes(EpisodePreview handler);
[[nodiscard]] routes::FeatureRoutes Routes(EpisodeTimelines handler);

}  // namespace pluvo::http::documents
