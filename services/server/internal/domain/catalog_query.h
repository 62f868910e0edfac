// The query and page values the asset library's repository, service and handlers pass
// between them. They are shapes only: nothing here is validated.
//
//   domain::CatalogQuery q{.scope = scope, .folder_id = std::string("folder-1"), .limit = 50};
//   domain::CatalogPage page = ...;                        // items, next id, media info
//   PLUVO_ASSIGN_OR_RETURN(std::string body, json::MarshalChecked(page));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"

namespace pluvo::domain {

// Media facts of an asset that live on its library row rather than in its record.
struct CatalogMediaInfo {
  int64_t width = 0;
  int64_t height = 0;
  double duration_seconds = 0;
  std::string palette_color;
  int64_t palette_version = 0;
  std::string metadata_status;

  bool operator==(const CatalogMediaInfo&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("width", &CatalogMediaInfo::width, json::kOmitEmpty),
      json::Field("height", &CatalogMediaInfo::height, json::kOmitEmpty),
      json::Field("durationSeconds", &CatalogMediaInfo::duration_seconds, json::kOmitEmpty),
      json::Field("paletteColor", &CatalogMediaInfo::palette_color, json::kOmitEmpty),
      json::Field("paletteVersion", &CatalogMediaInfo::palette_version, json::kOmitEmpty),
      json::Field("metadataStatus", &CatalogMediaInfo::metadata_status, json::kOmitEmpty));
};

// One page of records, with the id to continue after and the scope revision it was read at.
struct CatalogPage {
  std::vector<CatalogRecord> items;
  std::string next_id;
  int64_t revision = 0;
  // The revision less its moves that only filled in media facts: what changes with the
  // rows a listing holds or their order. Not part of the JSON form.
  int64_t listing_revision = 0;
  std::map<std::string, CatalogMediaInfo> media;  // by asset id

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &CatalogPage::items),
                      json::Field("nextId", &CatalogPage::next_id, json::kOmitEmpty),
                      json::Field("revision", &CatalogPage::revision),
                      json::Field("media", &CatalogPage::media, json::kOmitEmpty));
};

// Which media kinds a listing keeps.
struct CatalogSelection {
  std::vector<std::string> kinds;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("kinds", &CatalogSelection::kinds, json::kOmitEmpty));
};

// A listing of records (in memory only).
struct CatalogQuery {
  std::string library_project_id;
  std::optional<CatalogLocation> directory;
  CatalogScope scope;
  std::optional<std::string> folder_id;  // absent: any folder
  std::string search;
  bool include_descendants = false;
  std::optional<CatalogSelection> selection;
  std::string content_hash;
  std::string after_id;
  int limit = 0;
};

// A listing of the folders below one directory (in memory only).
struct CatalogDirectoryFolders {
  CatalogScope scope;
  std::string root;
  std::string parent_path;
  std::string search;
  std::string after_id;
  std::vector<std::string> matches;
  std::vector<std::string> hidden;
  int limit = 0;
};

}  // namespace pluvo::domain
