// The repository bags: every repository of the workspace database and of the settings
// database, built over one open handle each. A bag only constructs its repositories; none
// is bound to an account, and the web target derives account-bound copies later. Without
// a handle a bag is empty: every field is null.
//
//   WorkspaceRepositories workspace = NewWorkspaceRepositories(resources.workspace_db);
//   SettingsRepositories settings = NewSettingsRepositories(resources.settings_db, box);
//   workspace.workspace->ProjectExists(ctx, id);
#pragma once

#include <memory>
#include <string_view>

#include "packages/sqldb/handle.h"
#include "services/server/internal/platform/secretbox/secret_box.h"
#include "services/server/internal/repository/agents/repositories.h"
#include "services/server/internal/repository/documents/repositories.h"
#include "services/server/internal/repository/feishu/store.h"
#include "services/server/internal/repository/generationstore/repositories.h"
#include "services/server/internal/repository/media/repositories.h"
#include "services/server/internal/repository/packs/repositories.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/settings/api_key_store.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/settings/browser_bookmark_repository.h"
#include "services/server/internal/repository/settings/comfyui_connection_repository.h"
#include "services/server/internal/repository/workflow/repositories.h"

namespace pluvo::repository::resources {

struct WorkspaceRepositories {
  std::shared_ptr<feishu::Store> feishu;
  std::shared_ptr<sqldb::Handle> db;
  std::shared_ptr<generationstore::GenerationPreferenceRepository> project_generation_preferences;
  std::shared_ptr<projects::WorkspaceRepository> workspace;
  std::shared_ptr<agents::AgentSessionRepository> agent_sessions;
  std::shared_ptr<agents::AgentCoordinatorStateStore> agent_coordinator_state;
  std::shared_ptr<agents::AgentExecutionRepository> agent_execution;
  std::shared_ptr<agents::AgentWorkflowUnitOfWork> agent_workflow_uow;
  std::shared_ptr<documents::DocumentToolApprovalRepository> approvals;
  std::shared_ptr<agents::AgentSelectionRepository> selections;
  std::shared_ptr<documents::DocumentSectionRepository> document_sections;
  std::shared_ptr<documents::DocumentSectionVersionRepository> document_section_versions;
  std::shared_ptr<documents::DocumentRelationRepository> document_relations;
  std::shared_ptr<documents::DocumentContentRepository> document_contents;
  std::shared_ptr<generationstore::GenerationListAssetRepository> generation_list_assets;
  std::shared_ptr<generationstore::GenerationNotificationRepository> generation_notifications;
  std::shared_ptr<generationstore::GenerationProviderSessionRepository>
      generation_provider_sessions;
  std::shared_ptr<generationstore::GenerationTaskRepository> generation_tasks;
  std::shared_ptr<media::MediaAssetRepository> media_assets;
  std::shared_ptr<media::ProjectAssetRepository> project_assets;
  std::shared_ptr<workflow::WorkflowDocumentRepository> workflow_documents;
  std::shared_ptr<workflow::WorkflowFlowRunRepository> workflow_flow_runs;
};

struct SettingsRepositories {
  std::shared_ptr<sqldb::Handle> db;
  std::shared_ptr<settings::APIKeyStore> api_keys;
  std::shared_ptr<settings::BrowserBookmarkRepository> browser_bookmarks;
  std::shared_ptr<settings::ComfyUIConnectionRepository> comfyui_connections;
  std::shared_ptr<settings::AppSettingRepository> app_settings;
  std::shared_ptr<generationstore::GenerationPreferenceRepository> generation_preferences;
  std::shared_ptr<packs::PackRepository> packs;
  std::shared_ptr<packs::PromptLibraryRepository> prompt_library;
};

[[nodiscard]] WorkspaceRepositories NewWorkspaceRepositories(std::shared_ptr<sqldb::Handle> db);

// The bag of the workspace at workspace_root. A SQLite database is that workspace's own file,
// moved and copied with it, so its registry reads as the workspace's
// (projects::WorkspaceRepository::OwnedByWorkspace); a PostgreSQL one may serve several
// workspaces and reads as stored.
[[nodiscard]] WorkspaceRepositories NewWorkspaceRepositoriesAt(std::shared_ptr<sqldb::Handle> db,
                                                               std::string_view workspace_root);

// The API key store seals keys with the box; without one it refuses every operation with
// box_error (or its own "unavailable" error when none is given).
[[nodiscard]] SettingsRepositories NewSettingsRepositories(
    std::shared_ptr<sqldb::Handle> db, std::shared_ptr<const platform::secretbox::SecretBox> box,
    Error box_error = {});

}  // namespace pluvo::repository::resources
