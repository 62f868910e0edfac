// The rows of the canvas tables: `workflow_documents` (one canvas graph of a project scope,
// guarded by its revision) and `workflow_task_links` (a generation task launched from one
// media node of a canvas, numbered in rounds per node); and of the flow tables:
// `workflow_flow_runs` (one run of a locked flow definition) and `workflow_flow_snapshots`
// (one pinned definition of a flow).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::workflow {

struct WorkflowDocumentModel {
  std::string id;
  std::string project_id;
  std::string scope_type = "project";
  std::string scope_id;
  std::string name;
  std::string graph_json;
  uint64_t revision = 1;
  Time created_at;  // the store's current time when left zero on insert
  Time updated_at;

  static auto SqlColumns() {
    using M = WorkflowDocumentModel;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("project_id", &M::project_id),
        sqldb::Col("scope_type", &M::scope_type), sqldb::Col("scope_id", &M::scope_id),
        sqldb::Col("name", &M::name), sqldb::Col("graph_json", &M::graph_json),
        sqldb::Col("revision", &M::revision), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at));
  }
};

struct WorkflowTaskLinkModel {
  std::string id;
  std::string document_id;
  std::string node_id;
  std::string task_id;
  int64_t round = 1;
  Time created_at;

  static auto SqlColumns() {
    using M = WorkflowTaskLinkModel;
    return std::make_tuple(sqldb::Col("id", &M::id), sqldb::Col("document_id", &M::document_id),
                           sqldb::Col("node_id", &M::node_id), sqldb::Col("task_id", &M::task_id),
                           sqldb::Col("round", &M::round),
                           sqldb::Col("created_at", &M::created_at));
  }
};

// After its insert a run changes only in status, state_json, error, updated_at and revision.
struct WorkflowFlowRunModel {
  uint64_t revision = 1;
  std::string definition_json;
  std::string definition_digest;  // lowercase hex SHA-256 of definition_json
  std::string id;
  std::string project_id;
  std::string pack_id;
  std::string flow_slug;
  std::string status = "running";
  std::string inputs_json;
  std::string state_json;
  std::string settings_json;
  std::string document_id;
  std::string section_id;
  std::string resource_type;
  std::string capability_id;
  std::string asset_title;
  std::string error;
  Time created_at;  // the store's current time when left zero on insert
  Time updated_at;

  static auto SqlColumns() {
    using M = WorkflowFlowRunModel;
    return std::make_tuple(
        sqldb::Col("revision", &M::revision), sqldb::Col("definition_json", &M::definition_json),
        sqldb::Col("definition_digest", &M::definition_digest), sqldb::Col("id", &M::id),
        sqldb::Col("project_id", &M::project_id), sqldb::Col("pack_id", &M::pack_id),
        sqldb::Col("flow_slug", &M::flow_slug), sqldb::Col("status", &M::status),
        sqldb::Col("inputs_json", &M::inputs_json), sqldb::Col("state_json", &M::state_json),
        sqldb::Col("settings_json", &M::settings_json), sqldb::Col("document_id", &M::document_id),
        sqldb::Col("section_id", &M::section_id), sqldb::Col("resource_type", &M::resource_type),
        sqldb::Col("capability_id", &M::capability_id), sqldb::Col("asset_title", &M::asset_title),
        sqldb::Col("error", &M::error), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at));
  }
};

// Never changes once inserted, and outlives its pack.
struct WorkflowFlowSnapshotModel {
  std::string id;
  std::string pack_id;
  std::string flow_slug;
  std::string definition_json;
  std::string definition_digest;
  Time created_at;

  static auto SqlColumns() {
    using M = WorkflowFlowSnapshotModel;
    return std::make_tuple(sqldb::Col("id", &M::id), sqldb::Col("pack_id", &M::pack_id),
                           sqldb::Col("flow_slug", &M::flow_slug),
                           sqldb::Col("definition_json", &M::definition_json),
                           sqldb::Col("definition_digest", &M::definition_digest),
                           sqldb::Col("created_at", &M::created_at));
  }
};

}  // namespace pluvo::repository::workflow
