/*
 * Turns the parameters of a list request into a library query or a kind selection. CatalogQuery
 * takes the search text and cursor as they came, refuses unsupported filters by their mere
 * presence, then parses the flag and the limit; the first bad value ends the read. KindSelection
 * bounds the length of its parameter before CommaList splits it.
 */
#include "services/server/internal/http/assets/catalog_query.h"

#include <charconv>

#include "services/server/internal/domain/errors.h"

namespace pluvo::http::assets {
namespace {

constexpr std::string_view kUnsupportedFilters[] = {
    "sort", "kind", "source", "resource", "status", "tag", "minRating", "usage", "favorite"};

Result<bool> ParseQueryBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return domain::ErrInvalidCatalogData;
}

// Empty text gives 0, a value no client can send itself, since "0" and "-3" are refused. The whole
// text must be a number: "20" gives 20, while "20x", "+5" and a number too large for int are
// refused.
Result<int> ParseLimit(std::string_view text) {
  if (text.empty()) return 0;
  int limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size() || limit <= 0) {
    return domain::ErrInvalidCatalogData;
  }
  return limit;
}

}  // namespace

Result<service::assetcatalog::QueryRequest> CatalogQuery(const httpserver::Request& req) {
  service::assetcatalog::QueryRequest query;
  query.search = req.Query("q");
  query.cursor = req.Query("cursor");
  for (std::string_view name : kUnsupportedFilters) {
    if (req.HasQuery(name)) return domain::ErrInvalidCatalogData;
  }
  if (std::string descendants = req.Query("includeDescendants"); !descendants.empty()) {
    PLUVO_ASSIGN_OR_RETURN(query.include_descendants, ParseQueryBool(descendants));
  }
  // Presence decides here, not content: "folderId=" sets an empty folder, while a missing
  // parameter leaves folder_id unset.
  if (req.HasQuery("folderId")) query.folder_id = req.Query("folderId");
  PLUVO_ASSIGN_OR_RETURN(query.limit, ParseLimit(req.Query("limit")));
  return query;
}

Result<domain::CatalogSelection> KindSelection(const httpserver::Request& req) {
  std::string kinds = req.Query("kinds");
  if (kinds.size() > kMaxKindsParamLength) return domain::ErrInvalidCatalogData;
  return domain::CatalogSelection{.kinds = CommaList(kinds)};
}

std::vector<std::string> CommaList(std::string_view raw) {
  std::vector<std::string> pieces;
  if (raw.empty()) return pieces;
  size_t start = 0;
  while (true) {
    size_t comma = raw.find(',', start);
    // For the last piece comma is npos, and substr cuts the huge count to what is left. "a,,b"
    // gives "a", "" and "b"; "a," ends with an empty piece.
    pieces.emplace_back(raw.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace pluvo::http::assets
