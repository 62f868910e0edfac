// The rows of the settings tables as the settings repositories read and write them: one
// field per column, in column order.
//
//   PLUVO_ASSIGN_OR_RETURN(auto rows, bookmarks.List(ctx));
//   for (const settings::BrowserBookmarkModel& b : rows) Show(b.title, b.url);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::settings {

// One `api_keys` row. api_key holds the sealed form of the key, never the key itself.
struct APIKeyModel {
  std::string key_name;
  std::string api_key;
  Time updated_at;

  static auto SqlColumns() {
    using M = APIKeyModel;
    return std::make_tuple(sqldb::Col("key_name", &M::key_name), sqldb::Col("api_key", &M::api_key),
                           sqldb::Col("updated_at", &M::updated_at));
  }
};

// One `app_settings` row.
struct AppSettingModel {
  std::string key;    // setting_key
  std::string value;  // setting_value
  Time updated_at;

  static auto SqlColumns() {
    using M = AppSettingModel;
    return std::make_tuple(sqldb::Col("setting_key", &M::key),
                           sqldb::Col("setting_value", &M::value),
                           sqldb::Col("updated_at", &M::updated_at));
  }
};

// One `browser_bookmarks` row.
struct BrowserBookmarkModel {
  std::string id;
  std::string title;
  std::string url;             // as entered
  std::string normalized_url;  // the comparison form; unique
  std::string favicon_url;
  int64_t sort_order = 0;
  Time created_at;
  Time updated_at;

  bool operator==(const BrowserBookmarkModel&) const = default;

  static auto SqlColumns() {
    using M = BrowserBookmarkModel;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("title", &M::title), sqldb::Col("url", &M::url),
        sqldb::Col("normalized_url", &M::normalized_url),
        sqldb::Col("favicon_url", &M::favicon_url), sqldb::Col("sort_order", &M::sort_order),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at));
  }
};

// One `comfyui_connections` row.
struct ComfyUIConnectionModel {
  std::string id;
  std::string name;
  std::string base_url;  // unique
  bool enabled = true;
  int64_t max_concurrency = 1;
  Time created_at;
  Time updated_at;

  bool operator==(const ComfyUIConnectionModel&) const = default;

  static auto SqlColumns() {
    using M = ComfyUIConnectionModel;
    return std::make_tuple(sqldb::Col("id", &M::id), sqldb::Col("name", &M::name),
                           sqldb::Col("base_url", &M::base_url), sqldb::Col("enabled", &M::enabled),
                           sqldb::Col("max_concurrency", &M::max_concurrency),
                           sqldb::Col("created_at", &M::created_at),
                           sqldb::Col("updated_at", &M::updated_at));
  }
};

// What the ComfyUI upsert binds: enabled is optional so that false is written as false;
// only an absent value takes the column default (true).
struct ComfyUIConnectionWriteModel {
  std::string id;
  std::string name;
  std::string base_url;
  std::optional<bool> enabled;
  int64_t max_concurrency = 1;
  Time created_at;
  Time updated_at;
};

}  // namespace pluvo::repository::settings
