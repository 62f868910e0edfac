// The library's browse pages: QueryRequest as the endpoints and tools fill it, and the
// page of assets it answers. A page's cursor is bound to the exact request (cursor and
// limit aside) and to the listing revision it was read at: another request, or a change
// of which assets the library holds or of their order, makes the next page
// ErrCatalogConflict, and the client starts again. Media facts filled in meanwhile move
// the page's revision but leave its cursor valid.
//
//   QueryRequest req{.search = "cat", .limit = 50};
//   PLUVO_ASSIGN_OR_RETURN(QueryPage page, library.Query(ctx, "", req));
//   req.cursor = page.next_cursor;                  // the next page, while it is not empty
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_query.h"
#include "services/server/internal/domain/catalog_record.h"

namespace pluvo::service::assetcatalog {

struct QueryRequest {
  std::optional<std::string> folder_id;  // present, even empty: that folder only
  std::string search;
  bool include_descendants = false;
  std::optional<domain::CatalogSelection> selection;  // ready assets of these kinds
  std::string cursor;
  int limit = 0;

  // The selection is not part of the JSON form; the digest adds it on its own.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("folderId", &QueryRequest::folder_id, json::kOmitEmpty),
      json::Field("q", &QueryRequest::search, json::kOmitEmpty),
      json::Field("includeDescendants", &QueryRequest::include_descendants, json::kOmitEmpty),
      json::Field("cursor", &QueryRequest::cursor, json::kOmitEmpty),
      json::Field("limit", &QueryRequest::limit, json::kOmitEmpty));
};

// One asset of a page: its record, its media facts and where it came from, all at one
// level in JSON.
struct BrowseAsset {
  domain::CatalogRecord record;
  domain::CatalogMediaInfo media;
  std::string source_category;  // "generation", "browser", "upload", "other" or "unknown"
};

struct QueryPage {
  std::vector<BrowseAsset> items;
  std::string next_cursor;
  int64_t revision = 0;
  int64_t listing_revision = 0;  // what the cursor holds; not part of the JSON form
  std::string sync_state = "ready";

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("items", &QueryPage::items),
                      json::Field("nextCursor", &QueryPage::next_cursor, json::kOmitEmpty),
                      json::Field("revision", &QueryPage::revision),
                      json::Field("syncState", &QueryPage::sync_state));
};

// Limits of 0 or less become 100, above 200 become 200; a selection keeps at most five
// distinct kinds among "image", "video", "audio", "text" and "binary" (sorted, a fresh
// list), else ErrInvalidCatalogData.
[[nodiscard]] Error NormalizeQuery(QueryRequest* request);

// The category of a record's origins: a "generation" origin decides at once, "browser"
// and "browser-download" win over "upload", any other source counts only alone.
[[nodiscard]] std::string SourceCategory(const std::vector<domain::CatalogOrigin>& origins);

}  // namespace pluvo::service::assetcatalog

namespace pluvo::json {

template <>
struct Codec<service::assetcatalog::BrowseAsset> {
  static void Write(Writer& w, const service::assetcatalog::BrowseAsset& v);
  static void Read(Reader& r, service::assetcatalog::BrowseAsset* v);
};

}  // namespace pluvo::json
