// The library's folder tree pages and directory-style pages: FolderQuery answers one page
// of a folder's children (or of every folder matching a search) with its ancestors, and
// EntriesRequest one page of a folder's child folders followed by its assets, under one
// cursor that runs through both phases. Cursors are bound to the request and the listing
// revision, as browse cursors are (library_browse.h).
//
//   PLUVO_ASSIGN_OR_RETURN(FolderPage tree, library.Folders(ctx, "", {.parent_id = id}));
//   PLUVO_ASSIGN_OR_RETURN(DirectoryPage dir, library.Entries(ctx, "", {.query = {.limit = 50}}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/service/assetcatalog/library_browse.h"

namespace pluvo::service::assetcatalog {

struct FolderQuery {
  std::string visible_folder_id;  // only part of the digest
  std::string search;
  std::string parent_id;  // empty: the top level
  std::string root;       // empty or "library"
  std::string cursor;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("visibleFolderId", &FolderQuery::visible_folder_id, json::kOmitEmpty),
      json::Field("q", &FolderQuery::search), json::Field("parentId", &FolderQuery::parent_id),
      json::Field("root", &FolderQuery::root), json::Field("cursor", &FolderQuery::cursor));
};

struct FolderPage {
  std::vector<domain::CatalogFolder> ancestors;    // top level first, down to the parent's parent
  std::vector<std::string> expandable_folder_ids;  // listed folders that have children
  std::vector<domain::CatalogFolder> items;
  std::optional<domain::CatalogFolder> parent;
  std::string next_cursor;
  int64_t revision = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ancestors", &FolderPage::ancestors, json::kOmitEmpty),
                      json::Field("expandableFolderIds", &FolderPage::expandable_folder_ids),
                      json::Field("items", &FolderPage::items),
                      json::Field("parent", &FolderPage::parent, json::kOmitEmpty),
                      json::Field("nextCursor", &FolderPage::next_cursor, json::kOmitEmpty),
                      json::Field("revision", &FolderPage::revision));
};

// A directory page request: the browse request of QueryRequest and two members of its
// own, serialised at one level.
struct EntriesRequest {
  QueryRequest query;
  std::string root;                         // empty or "library"
  std::vector<std::string> folder_matches;  // only part of the digest
};

struct DirectoryEntry {
  std::string type;  // "folder" or "asset"
  std::optional<domain::CatalogFolder> folder;
  std::optional<BrowseAsset> asset;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &DirectoryEntry::type),
                      json::Field("folder", &DirectoryEntry::folder, json::kOmitEmpty),
                      json::Field("asset", &DirectoryEntry::asset, json::kOmitEmpty));
};

struct DirectoryPage {
  std::string root = "library";
  std::optional<domain::CatalogFolder> current_folder;
  std::vector<domain::CatalogFolder> ancestors;
  std::vector<DirectoryEntry> items;
  int64_t revision = 0;
  std::string sync_state = "ready";
  std::string next_cursor;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("root", &DirectoryPage::root),
      json::Field("currentFolder", &DirectoryPage::current_folder, json::kOmitEmpty),
      json::Field("ancestors", &DirectoryPage::ancestors),
      json::Field("items", &DirectoryPage::items),
      json::Field("revision", &DirectoryPage::revision),
      json::Field("syncState", &DirectoryPage::sync_state),
      json::Field("nextCursor", &DirectoryPage::next_cursor, json::kOmitEmpty));
};

}  // namespace pluvo::service::assetcatalog

namespace pluvo::json {

template <>
struct Codec<service::assetcatalog::EntriesRequest> {
  static void Write(Writer& w, const service::assetcatalog::EntriesRequest& v);
  static void Read(Reader& r, service::assetcatalog::EntriesRequest* v);
};

}  // namespace pluvo::json
