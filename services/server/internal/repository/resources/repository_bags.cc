/*
 * Builds both bags by passing one shared handle to every repository in them, so all fields of a
 * bag work on the same database. NewWorkspaceRepositoriesAt starts from the plain workspace bag
 * and swaps a single entry when the engine is SQLite. Generation preferences are in both bags as
 * the same class, told apart only by the per_project flag.
 */
#include "services/server/internal/repository/resources/repository_bags.h"

namespace pluvo::repository::resources {

WorkspaceRepositories NewWorkspaceRepositories(std::shared_ptr<sqldb::Handle> db) {
  WorkspaceRepositories bag;
  // Returning before the first constructor means no repository is ever given a null handle;
  // callers can test bag.db.
  if (!db) return bag;
  bag.feishu = std::make_shared<feishu::Store>(db);
  // Copied rather than moved, because the constructors below still need db.
  bag.db = db;
  bag.project_generation_preferences =
      std::make_shared<generationstore::GenerationPreferenceRepository>(db, /*per_project=*/true);
  bag.workspace = std::make_shared<projects::WorkspaceRepository>(db);
  bag.agent_sessions = std::make_shared<agents::AgentSessionRepository>(db);
  bag.agent_coordinator_state = std::make_shared<agents::AgentCoordinatorStateStore>(db);
  bag.agent_execution = std::make_shared<agents::AgentExecutionRepository>(db);
  bag.agent_workflow_uow = std::make_shared<agents::AgentWorkflowUnitOfWork>(db);
  bag.approvals = std::make_shared<documents::DocumentToolApprovalRepository>(db);
  bag.selections = std::make_shared<agents::AgentSelectionRepository>(db);
  bag.document_sections = std::make_shared<documents::DocumentSectionRepository>(db);
  bag.document_section_versions = std::make_shared<documents::DocumentSectionVersionRepository>(db);
  bag.document_relations = std::make_shared<documents::DocumentRelationRepository>(db);
  bag.document_contents = std::make_shared<documents::DocumentContentRepository>(db);
  bag.generation_list_assets = std::make_shared<generationstore::GenerationListAssetRepository>(db);
  bag.generation_notifications =
      std::make_shared<generationstore::GenerationNotificationRepository>(db);
  bag.generation_provider_sessions =
      std::make_shared<generationstore::GenerationProviderSessionRepository>(db);
  bag.generation_tasks = std::make_shared<generationstore::GenerationTaskRepository>(db);
  bag.media_assets = std::make_shared<media::MediaAssetRepository>(db);
  bag.project_assets = std::make_shared<media::ProjectAssetRepository>(db);
  bag.workflow_documents = std::make_shared<workflow::WorkflowDocumentRepository>(db);
  bag.workflow_flow_runs = std::make_shared<workflow::WorkflowFlowRunRepository>(db);
  return bag;
}

WorkspaceRepositories NewWorkspaceRepositoriesAt(std::shared_ptr<sqldb::Handle> db,
                                                 std::string_view workspace_root) {
  WorkspaceRepositories bag = NewWorkspaceRepositories(db);
  // bag.workspace is set only when db is not null, so testing it first also guards the
  // db->dialect() call.
  if (bag.workspace && db->dialect().engine() == sqldb::Engine::kSQLite) {
    // The argument is evaluated before the assignment, so the old repository is still alive while
    // OwnedByWorkspace runs on it. The bag has not been returned yet, so no caller can hold the
    // replaced one.
    bag.workspace = std::make_shared<projects::WorkspaceRepository>(
        bag.workspace->OwnedByWorkspace(workspace_root));
  }
  return bag;
}

SettingsRepositories NewSettingsRepositories(
    std::shared_ptr<sqldb::Handle> db, std::shared_ptr<const platform::secretbox::SecretBox> box,
    Error box_error) {
  SettingsRepositories bag;
  if (!db) return bag;
  bag.db = db;
  // The box and its error are used only here and can be moved, while db is needed again below. A
  // null box does not end the function: the other settings repositories are still built.
  bag.api_keys = std::make_shared<settings::APIKeyStore>(db, std::move(box), std::move(box_error));
  bag.browser_bookmarks = std::make_shared<settings::BrowserBookmarkRepository>(db);
  bag.comfyui_connections = std::make_shared<settings::ComfyUIConnectionRepository>(db);
  bag.app_settings = std::make_shared<settings::AppSettingRepository>(db);
  // The workspace bag passes true here, so swapping the flags would still compile.
  bag.generation_preferences =
      std::make_shared<generationstore::GenerationPreferenceRepository>(db, /*per_project=*/false);
  bag.packs = std::make_shared<packs::PackRepository>(db);
  bag.prompt_library = std::make_shared<packs::PromptLibraryRepository>(db);
  return bag;
}

}  // namespace pluvo::repository::resources
