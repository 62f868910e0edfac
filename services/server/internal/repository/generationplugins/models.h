// The rows of the durable plug-in executions: one `generation_plugin_executions` row per
// execution with the columns its queries filter on, and one
// `generation_plugin_execution_payloads` row beside it holding the large result and queued
// input, rewritten only when their digest changes.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/sqldb/row.h"

namespace pluvo::repository::generationplugins {

// One `generation_plugin_executions` row.
struct Model {
  std::string id;
  int64_t revision = 0;
  std::string status;
  int64_t queue_order = 0;
  std::string provider;
  std::string plugin_id;
  std::string target_id;
  int64_t needs_recovery = 0;
  int64_t busy = 0;
  std::string payload;  // the task without its result and pending submission

  static auto SqlColumns() {
    return std::make_tuple(
        sqldb::Col("id", &Model::id), sqldb::Col("revision", &Model::revision),
        sqldb::Col("status", &Model::status), sqldb::Col("queue_order", &Model::queue_order),
        sqldb::Col("provider", &Model::provider), sqldb::Col("plugin_id", &Model::plugin_id),
        sqldb::Col("target_id", &Model::target_id),
        sqldb::Col("needs_recovery", &Model::needs_recovery), sqldb::Col("busy", &Model::busy),
        sqldb::Col("payload", &Model::payload));
  }
};

// One `generation_plugin_execution_payloads` row.
struct PayloadModel {
  std::string id;
  std::string digest;  // SHA-256 of result_json, one zero byte, pending_json
  std::string result_json;
  std::string pending_json;

  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("id", &PayloadModel::id),
                           sqldb::Col("digest", &PayloadModel::digest),
                           sqldb::Col("result_json", &PayloadModel::result_json),
                           sqldb::Col("pending_json", &PayloadModel::pending_json));
  }
};

}  // namespace pluvo::repository::generationplugins
