// The rows of the pack tables as the pack repository reads and writes them: one field per
// column, in column order.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::packs {

// One `packs` row.
struct PackModel {
  std::string id;
  std::string name;
  std::string version;
  std::string release_id;
  std::string author;
  std::string description;
  std::string source;  // "local" or "imported"
  std::string origin;  // the stored archive file of an imported pack
  bool enabled = true;
  Time created_at;
  Time updated_at;

  bool operator==(const PackModel&) const = default;

  static auto SqlColumns() {
    using M = PackModel;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("name", &M::name), sqldb::Col("version", &M::version),
        sqldb::Col("release_id", &M::release_id), sqldb::Col("author", &M::author),
        sqldb::Col("description", &M::description), sqldb::Col("source", &M::source),
        sqldb::Col("origin", &M::origin), sqldb::Col("enabled", &M::enabled),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at));
  }
};

// The id and the switch of one `packs` row, for readers that need nothing else.
struct PackStateModel {
  std::string id;
  bool enabled = true;

  static auto SqlColumns() {
    using M = PackStateModel;
    return std::make_tuple(sqldb::Col("id", &M::id), sqldb::Col("enabled", &M::enabled));
  }
};

// One `pack_entries` row; id is the pack id, the kind and the slug joined by "/".
struct PackEntryModel {
  std::string id;
  std::string pack_id;
  std::string release_id;
  std::string source_package_id;
  std::string source_release_id;
  std::string kind;  // "prompt", "skill" or "flow"
  std::string slug;
  std::string name;
  std::string title;
  std::string description;
  std::string body;
  std::string metadata;  // JSON object text
  std::string source;    // "pack" or "user"
  std::string overridden_from;
  Time created_at;
  Time updated_at;

  bool operator==(const PackEntryModel&) const = default;

  static auto SqlColumns() {
    using M = PackEntryModel;
    return std::make_tuple(
        sqldb::Col("id", &M::id), sqldb::Col("pack_id", &M::pack_id),
        sqldb::Col("release_id", &M::release_id),
        sqldb::Col("source_package_id", &M::source_package_id),
        sqldb::Col("source_release_id", &M::source_release_id), sqldb::Col("kind", &M::kind),
        sqldb::Col("slug", &M::slug), sqldb::Col("name", &M::name), sqldb::Col("title", &M::title),
        sqldb::Col("description", &M::description), sqldb::Col("body", &M::body),
        sqldb::Col("metadata", &M::metadata), sqldb::Col("source", &M::source),
        sqldb::Col("overridden_from", &M::overridden_from),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at));
  }
};

// One `pack_categories` row; the key is (pack_id, id).
struct PackCategoryModel {
  std::string pack_id;
  std::string id;
  std::string label;
  int64_t order = 0;   // entry_order
  std::string source;  // "pack" or "user"
  bool builtin = false;
  Time created_at;
  Time updated_at;

  bool operator==(const PackCategoryModel&) const = default;

  static auto SqlColumns() {
    using M = PackCategoryModel;
    return std::make_tuple(sqldb::Col("pack_id", &M::pack_id), sqldb::Col("id", &M::id),
                           sqldb::Col("label", &M::label), sqldb::Col("entry_order", &M::order),
                           sqldb::Col("source", &M::source), sqldb::Col("builtin", &M::builtin),
                           sqldb::Col("created_at", &M::created_at),
                           sqldb::Col("updated_at", &M::updated_at));
  }
};

}  // namespace pluvo::repository::packs
