// One `generation_notifications` row: the notice a finished task leaves for the place in
// the studio its request pointed to. One row per task; it goes with its task or project.
//
//   GenerationNotificationModel row{.id = "generation-notification-0a1b", .task_id = "t1"};
//   row.target_json = R"({"kind":"section","section":{...}})";
//   PLUVO_TRY(notifications.UpsertGenerationNotification(ctx, row));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::generationstore {

struct GenerationNotificationModel {
  std::string owner_account_id;
  std::string id;
  std::string task_id;
  std::string task_kind;
  std::string task_status = "pending";  // "pending", "completed" or "failed"
  std::optional<std::string> project_id;
  std::string title;
  std::string description;
  int64_t asset_count = 0;
  std::string target_json;
  std::optional<Time> read_at;
  Time created_at;
  Time updated_at;

  static auto SqlColumns() {
    using M = GenerationNotificationModel;
    return std::make_tuple(
        sqldb::Col("owner_account_id", &M::owner_account_id), sqldb::Col("id", &M::id),
        sqldb::Col("task_id", &M::task_id), sqldb::Col("task_kind", &M::task_kind),
        sqldb::Col("task_status", &M::task_status), sqldb::Col("project_id", &M::project_id),
        sqldb::Col("title", &M::title), sqldb::Col("description", &M::description),
        sqldb::Col("asset_count", &M::asset_count), sqldb::Col("target_json", &M::target_json),
        sqldb::Col("read_at", &M::read_at), sqldb::Col("created_at", &M::created_at),
        sqldb::Col("updated_at", &M::updated_at));
  }
};

}  // namespace pluvo::repository::generationstore
