// The rows of the document tables as the document repositories read and write them: one
// field per column, named like the column. The identity row of a document is
// projects::DocumentIdentityModel.
//
//   PLUVO_ASSIGN_OR_RETURN(DocumentContentModel row, contents.Get(ctx, project, doc));
//   row.version += 1;   // the snapshot's document.version must match it
//   for (const DocumentSectionModel& s : sections.ListProjectSections(ctx, project).value()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::documents {

// Registry statuses of a section.
inline constexpr std::string_view kSectionActive = "active";
inline constexpr std::string_view kSectionDuplicated = "duplicated";
inline constexpr std::string_view kSectionDetached = "detached";
inline constexpr std::string_view kSectionMissing = "missing";
inline constexpr std::string_view kSectionDeleted = "deleted";

// One `document_contents` row: the current version of a database document.
struct DocumentContentModel {
  std::string project_id;
  std::string document_id;
  int64_t version = 0;  // above 0, equal to the snapshot's document.version
  int64_t sort_order = 0;
  std::string snapshot_json;
  Time created_at;
  Time updated_at;

  static auto SqlColumns() {
    using M = DocumentContentModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("document_id", &M::document_id),
        sqldb::Col("version", &M::version), sqldb::Col("sort_order", &M::sort_order),
        sqldb::Col("snapshot_json", &M::snapshot_json), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at));
  }
};

// One `document_folders` row; the root folders have an empty parent id.
struct DocumentFolderModel {
  std::string project_id;
  std::string id;
  std::string name;
  std::string parent_id;
  int64_t sort_order = 0;
  Time created_at;  // the current time at insert when zero
  Time updated_at;  // the current time when zero

  static auto SqlColumns() {
    using M = DocumentFolderModel;
    return std::make_tuple(sqldb::Col("project_id", &M::project_id), sqldb::Col("id", &M::id),
                           sqldb::Col("name", &M::name), sqldb::Col("parent_id", &M::parent_id),
                           sqldb::Col("sort_order", &M::sort_order),
                           sqldb::Col("created_at", &M::created_at),
                           sqldb::Col("updated_at", &M::updated_at));
  }
};

// One `document_sections` row: an identified section of a document in the registry.
struct DocumentSectionModel {
  std::string project_id;
  std::string section_id;
  std::string document_id;
  std::string section_type = "unknown";
  std::string subtype;
  std::string title;
  std::string metadata_json = "{}";
  std::string status = std::string(kSectionActive);
  std::string observed_title;
  int64_t heading_level = 0;  // 0 for a marker without heading
  std::string heading_path;
  int64_t line_start = 0;  // 1-based
  int64_t line_end = 0;
  std::string content_hash;
  Time created_at;
  Time updated_at;
  std::optional<Time> last_seen_at;

  bool operator==(const DocumentSectionModel&) const = default;

  static auto SqlColumns() {
    using M = DocumentSectionModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("section_id", &M::section_id),
        sqldb::Col("document_id", &M::document_id), sqldb::Col("section_type", &M::section_type),
        sqldb::Col("subtype", &M::subtype), sqldb::Col("title", &M::title),
        sqldb::Col("metadata_json", &M::metadata_json), sqldb::Col("status", &M::status),
        sqldb::Col("observed_title", &M::observed_title),
        sqldb::Col("heading_level", &M::heading_level),
        sqldb::Col("heading_path", &M::heading_path), sqldb::Col("line_start", &M::line_start),
        sqldb::Col("line_end", &M::line_end), sqldb::Col("content_hash", &M::content_hash),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at),
        sqldb::Col("last_seen_at", &M::last_seen_at));
  }
};

// One `document_relations` row: a source document or section and a document derived from
// it.
struct DocumentRelationModel {
  std::string id;
  std::string project_id;
  std::string source_document_id;
  std::string source_section_id;
  int64_t source_document_version = 0;
  std::string source_content_hash;
  std::string target_document_id;
  int64_t target_initial_version = 1;
  std::string relation_type = "derived_from";
  std::string usage;
  std::string created_by;
  std::string session_id;
  std::string run_id;
  std::string instruction;
  std::string source_snapshot_json = "{}";
  Time created_at;  // set by the store
  Time updated_at;  // set by the store

  static auto SqlColumns() {
    using M = DocumentRelationModel;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("project_id", &M::project_id),
        sqldb::Col("source_document_id", &M::source_document_id),
        sqldb::Col("source_section_id", &M::source_section_id),
        sqldb::Col("source_document_version", &M::source_document_version),
        sqldb::Col("source_content_hash", &M::source_content_hash),
        sqldb::Col("target_document_id", &M::target_document_id),
        sqldb::Col("target_initial_version", &M::target_initial_version),
        sqldb::Col("relation_type", &M::relation_type), sqldb::Col("usage", &M::usage),
        sqldb::Col("created_by", &M::created_by), sqldb::Col("session_id", &M::session_id),
        sqldb::Col("run_id", &M::run_id), sqldb::Col("instruction", &M::instruction),
        sqldb::Col("source_snapshot_json", &M::source_snapshot_json),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at));
  }
};

// One use of an asset by a document; not a table, the answer of the relation queries.
struct DocumentAssetRelation {
  std::string asset_id;
  std::string section_id;   // may be empty
  std::string type;         // "generation_input", "generation_output", "candidate", "selected"
  std::string task_id;      // empty when none
  bool historical = false;  // true for generation inputs and outputs

  bool operator==(const DocumentAssetRelation&) const = default;

  static auto SqlColumns() {
    using M = DocumentAssetRelation;
    return std::make_tuple(sqldb::Col("asset_id", &M::asset_id),
                           sqldb::Col("section_id", &M::section_id),
                           sqldb::Col("task_id", &M::task_id));
  }
};

}  // namespace pluvo::repository::documents
