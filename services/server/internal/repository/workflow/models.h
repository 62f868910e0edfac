// The rows of the canvas tables: `workflow_documents` (one canvas graph of a project scope,
// guarded by its revision) and `workflow_task_links` (a generation task launched from one
// media node of a canvas, numbered in rounds per node).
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

}  // namespace pluvo::repository::workflow
