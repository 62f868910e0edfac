// The query readers of the asset-catalog list routes: the list query shared by the asset
// list, the selectable list and the directory entries, the kind selection and the comma
// lists. Every refusal is domain::ErrInvalidCatalogData, which the routes answer 400.
//
//   Result<QueryRequest> query = CatalogQuery(req);   // ?q=cat&folderId=&limit=20
//   if (!query.ok()) return CatalogError(req, w, query.error());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "services/server/internal/domain/catalog_query.h"
#include "services/server/internal/service/assetcatalog/library_browse.h"

namespace pluvo::http::assets {

// The longest kinds parameter of the selectable list.
inline constexpr size_t kMaxKindsParamLength = 64;

// q, cursor, includeDescendants, folderId (present, even empty, names a folder) and
// limit (absent or empty: the library's page size; else a positive integer). Filters this
// library does not offer (sort, kind, source, resource, status, tag, minRating, usage,
// favorite) are refused whatever their value, so a client never gets an unfiltered page
// it believes filtered.
[[nodiscard]] Result<service::assetcatalog::QueryRequest> CatalogQuery(
    const httpserver::Request& req);

// The selection of the kinds parameter: split at every comma, untrimmed; absent or empty
// selects every kind. Longer than kMaxKindsParamLength is refused.
[[nodiscard]] Result<domain::CatalogSelection> KindSelection(const httpserver::Request& req);

// The pieces of a comma list, untrimmed; absent or empty gives none.
[[nodiscard]] std::vector<std::string> CommaList(std::string_view raw);

}  // namespace pluvo::http::assets
