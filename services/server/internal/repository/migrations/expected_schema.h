// What the steps leave behind, as schema objects: the objects a step creates and the
// transforms that turn the expected schema of one version into that of the next (the
// migrated lineage that schema_sets.h composes). Each is defined beside its step, from
// the same frozen texts the step executes.
//
//   PLUVO_ASSIGN_OR_RETURN(objects, migrations::ProjectStorageSchemaV15(std::move(objects)));
//   std::string sql = migrations::FlowResourceDDL9(frozen_sql, "workflow_flow_runs");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::migrations {

// Step 5→6: workflow_flow_snapshots and its immutability trigger.
std::vector<SchemaObject> FlowSnapshotObjectsV6();
// Step 8→9: the definition version check widened to 1 and 2, and the table name after
// CREATE TABLE (bare or in backticks) put in double quotes, as a rename stores it.
std::string FlowResourceDDL9(std::string_view create_sql, std::string_view table);
// Step 10→11: the payload version check of generation_plugin_executions.
inline constexpr std::string_view kExecutionVersionCheckV2 =
    "json_extract(payload,'$.version') = 2";
inline constexpr std::string_view kExecutionVersionCheckV3 =
    "json_extract(payload,'$.version') = 3";
// Step 13→14: agent_message_queues, agent_pending_messages and their order index.
std::vector<SchemaObject> AgentMessageQueueObjectsV14();
// Step 14→15: the storage mode column of projects and project_deletions.
[[nodiscard]] Result<std::vector<SchemaObject>> ProjectStorageSchemaV15(
    std::vector<SchemaObject> objects);
// Steps 15→16, 16→17 and 20→21: document_contents as each creates it.
SchemaObject DocumentContentsV16();
SchemaObject DocumentContentsV17();
SchemaObject DocumentContentsV21();
// Step 16→17.
SchemaObject DocumentFoldersV17();
// Step 17→18: asset_library_uploads and asset_library_projects.
std::vector<SchemaObject> AssetLibraryObjectsV18();
// Step 18→19: every REFERENCES `assets` / REFERENCES assets( pointed at library_assets.
std::string LibraryReferences19(std::string_view statement);
// Step 18→19: the legacy tables kept as they are, every other object retargeted, the 24
// library objects appended.
[[nodiscard]] Result<std::vector<SchemaObject>> LibrarySchemaV19(std::vector<SchemaObject> objects);
// Step 19→20: library_project_assets with its folder and the index over it.
SchemaObject LibraryProjectAssetsV20();
SchemaObject LibraryProjectFolderAssetsV20();
// Steps 21→22, 22→23 and 23→24: the owner column and index of projects, library_assets
// and agent_sessions (workspace and combined only).
[[nodiscard]] Result<std::vector<SchemaObject>> AccountSchemaV22(std::vector<SchemaObject> objects);
[[nodiscard]] Result<std::vector<SchemaObject>> AssetAccountSchemaV23(
    std::vector<SchemaObject> objects);
[[nodiscard]] Result<std::vector<SchemaObject>> AgentAccountSchemaV24(
    std::vector<SchemaObject> objects);
// Step 24→25: the owner columns and indexes of the generation tables for a role holding
// the workspace tables, account_generation_preferences for one holding the settings tables.
[[nodiscard]] Result<std::vector<SchemaObject>> GenerationAccountSchemaV25(
    std::vector<SchemaObject> objects, std::string_view role);
// Step 25→26: generation_task_stream_pieces for a role holding the workspace tables.
[[nodiscard]] Result<std::vector<SchemaObject>> GenerationStreamPiecesSchemaV26(
    std::vector<SchemaObject> objects, std::string_view role);
// Step 26→27: document_contents_listing_idx for a role holding the workspace tables.
[[nodiscard]] Result<std::vector<SchemaObject>> DocumentListingIndexSchemaV27(
    std::vector<SchemaObject> objects, std::string_view role);
// Step 27→28: document_sections_project_document_idx with the status column, for a role
// holding the workspace tables.
[[nodiscard]] Result<std::vector<SchemaObject>> DocumentSectionStatusIndexSchemaV28(
    std::vector<SchemaObject> objects, std::string_view role);
// Step 28→29: library_assets_metadata_queue and the metadata_revisions column of
// library_revisions, for a role holding the workspace tables.
[[nodiscard]] Result<std::vector<SchemaObject>> LibraryMetadataQueueSchemaV29(
    std::vector<SchemaObject> objects, std::string_view role);
// Step 29→30: document_section_versions_project_document_idx, for a role holding the
// workspace tables.
[[nodiscard]] Result<std::vector<SchemaObject>> DocumentSectionVersionIndexSchemaV30(
    std::vector<SchemaObject> objects, std::string_view role);

}  // namespace pluvo::repository::migrations
