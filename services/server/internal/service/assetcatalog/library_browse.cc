// Library browse pages: the request normalised and digested, the cursor checked against
// the request and the listing revision, the repository page decorated with the managed flag, the
// canonical MIME type, the source category and the media facts.
#include "services/server/internal/service/assetcatalog/library_browse.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/page_cursor_text.h"
#include "services/server/internal/service/assetcatalog/request_digest.h"

namespace pluvo::service::assetcatalog {
namespace {

// Stands in for a limit of zero or less, so a request that leaves its limit at 0 gets 100 assets.
constexpr int kDefaultPageSize = 100;
constexpr int kMaxPageSize = 200;
// Counted on the list as given, before duplicates go: six entries naming five distinct kinds are
// refused.
constexpr size_t kMaxSelectionKinds = 5;
constexpr size_t kMaxCursorLength = 4096;
// Raising this turns every cursor already handed out into ErrCatalogConflict, since
// ParsePageCursor accepts only an equal version.
constexpr int kPageCursorVersion = 1;

// What a page cursor carries; its JSON is the cursor's text before encoding.
struct PageCursor {
  // Zero differs from kPageCursorVersion, so a cursor that was never filled in does not pass as a
  // current one.
  int v = 0;
  domain::CatalogScope scope;
  std::string filters;  // the request digest
  // The listing revision: no filter or order of a page reads a media fact, so a metadata
  // completion leaves the pages as they were. Cursors written before the listing revision
  // was counted apart hold the revision itself, which equals it until the first completion.
  int64_t revision = 0;
  std::string after;  // the last asset of the page

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("v", &PageCursor::v), json::Field("scope", &PageCursor::scope),
      json::Field("filters", &PageCursor::filters), json::Field("revision", &PageCursor::revision),
      json::Field("after", &PageCursor::after));
};

// The digest's shape; stored in cursors, so its keys never change.
struct QueryDigest {
  std::string project;
  QueryRequest query;
  // The directory as the caller gave it, before QueryBound may drop it for a virtual folder.
  std::optional<domain::CatalogLocation> directory;
  std::optional<domain::CatalogSelection> selection;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("Project", &QueryDigest::project), json::Field("Query", &QueryDigest::query),
      json::Field("Directory", &QueryDigest::directory),
      json::Field("Selection", &QueryDigest::selection));
};

bool KnownKind(std::string_view kind) {
  return kind == "image" || kind == "video" || kind == "audio" || kind == "text" ||
         kind == "binary";
}

// Answers ErrCatalogConflict for each way a text can fail (too long, undecodable, not complete
// JSON, another version), so a client has one reaction to a bad cursor: start again without one.
// The length is tested first, which bounds the work of decoding.
Result<PageCursor> ParsePageCursor(std::string_view text) {
  if (text.size() > kMaxCursorLength) return domain::ErrCatalogConflict;
  Result<std::string> decoded = DecodeCursorText(text);
  if (!decoded.ok()) return domain::ErrCatalogConflict;
  PageCursor cursor;
  if (Error err = json::UnmarshalComplete(*decoded, &cursor)) return domain::ErrCatalogConflict;
  if (cursor.v != kPageCursorVersion) return domain::ErrCatalogConflict;
  return cursor;
}

}  // namespace

Error NormalizeQuery(QueryRequest* request) {
  if (request->limit <= 0) request->limit = kDefaultPageSize;
  if (request->limit > kMaxPageSize) request->limit = kMaxPageSize;
  if (!request->selection) return Error();
  const std::vector<std::string>& given = request->selection->kinds;
  // Checked before the kinds are looked at or copied, so an oversized list costs nothing more. An
  // empty list passes and stays a present selection.
  if (given.size() > kMaxSelectionKinds) return domain::ErrInvalidCatalogData;
  for (const std::string& kind : given) {
    if (!KnownKind(kind)) return domain::ErrInvalidCatalogData;
  }
  // A copy is sorted because given refers into the request. Sorting and dropping repeats gives
  // equal selections one digest: {"video", "image", "video"} and {"image", "video"} both become
  // {"image", "video"}, and a cursor from one serves the other.
  std::vector<std::string> kinds = given;
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  request->selection = domain::CatalogSelection{std::move(kinds)};
  return Error();
}

// The result does not depend on the order of the origins: {upload, browser-download} and
// {browser-download, upload} both give "browser".
std::string SourceCategory(const std::vector<domain::CatalogOrigin>& origins) {
  std::string category;
  for (const domain::CatalogOrigin& origin : origins) {
    const std::string& source = origin.source;
    if (source == "generation") return "generation";
    if (source == "browser" || source == "browser-download") {
      category = "browser";
    } else if (source == "upload") {
      // Keeps an earlier "browser" but replaces an earlier "other", so an unlisted source followed
      // by "upload" gives "upload".
      if (category != "browser") category = "upload";
    } else if (!source.empty() && category.empty()) {
      category = "other";
    }
  }
  // Still empty when there are no origins or when all their sources are empty strings.
  return category.empty() ? "unknown" : category;
}

Result<QueryPage> Library::Query(const Context& ctx, std::string_view project_id,
                                 const QueryRequest& request) const {
  return ForContext(ctx).QueryBound(ctx, project_id, request, std::nullopt);
}

Result<QueryPage> Library::QueryBound(const Context& ctx, std::string_view project_id,
                                      QueryRequest request,
                                      std::optional<domain::CatalogLocation> directory) const {
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, ScopeBound(ctx, project_id, false));
  // Must come before the digest, or two spellings of one selection would get different digests.
  PLUVO_TRY(NormalizeQuery(&request));
  // The digest is taken from a copy, as the request's own cursor and limit are still needed below.
  // Both are cleared in the copy: the first page comes without a cursor and the next with one, and
  // the two must digest alike, while a changed limit may continue the same listing.
  QueryDigest digest_value{std::string(project_id), request, directory, request.selection};
  digest_value.query.cursor.clear();
  digest_value.query.limit = 0;
  PLUVO_ASSIGN_OR_RETURN(std::string digest, RequestDigest(digest_value));

  std::optional<PageCursor> cursor;
  if (!request.cursor.empty()) {
    PLUVO_ASSIGN_OR_RETURN(PageCursor parsed, ParsePageCursor(request.cursor));
    // The scope and digest are compared before any folder or page is read; the revision has to
    // wait until the page is there.
    if (parsed.scope != scope || parsed.filters != digest) return domain::ErrCatalogConflict;
    cursor = std::move(parsed);
  }
  // An empty folder id names no folder row, so only a non-empty one is looked up. The lookup fails
  // the request when the folder is not in the scope being viewed.
  if (request.folder_id && !request.folder_id->empty()) {
    const domain::CatalogScope folder_scope =
        project_id.empty() ? scope
                           : domain::CatalogScope{std::string(domain::kCatalogScopeProject),
                                                  std::string(project_id)};
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogFolder folder,
                           repo_.LibraryFolder(ctx, folder_scope, *request.folder_id));
    // A virtual folder is not tied to a directory, so that restriction is lifted. The digest above
    // already holds the original directory, which keeps it equal from page to page.
    if (folder.is_virtual) directory.reset();
  }

  domain::CatalogQuery query{.library_project_id = std::string(project_id),
                             .directory = directory,
                             .scope = scope,
                             .folder_id = request.folder_id,
                             .search = request.search,
                             .include_descendants = request.include_descendants,
                             .selection = request.selection,
                             .after_id = cursor ? cursor->after : "",
                             .limit = request.limit};
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogPage page, repo_.Query(ctx, query));
  // Compared with the revision that came with the page itself. A first page has no cursor and
  // accepts whatever revision it finds.
  if (cursor && page.listing_revision != cursor->revision) return domain::ErrCatalogConflict;

  std::vector<std::string> ids;
  ids.reserve(page.items.size());
  for (const domain::CatalogRecord& r : page.items) ids.push_back(r.id);
  // One lookup for the whole page; the ids are gathered beforehand because the loop below moves
  // the records out.
  PLUVO_ASSIGN_OR_RETURN(std::set<std::string> uploaded, repo_.UploadedAssetIDs(ctx, ids));

  QueryPage out;
  out.revision = page.revision;
  out.listing_revision = page.listing_revision;
  out.items.reserve(page.items.size());
  for (domain::CatalogRecord& record : page.items) {
    BrowseAsset asset;
    record.database_managed = uploaded.contains(record.id);
    record.mime_type = platform::fsutil::CanonicalMIMEType(record.mime_type);
    asset.source_category = SourceCategory(record.origins);
    // Looked up while the record still has its id, before the move below. An asset without an
    // entry keeps default media facts.
    if (auto media = page.media.find(record.id); media != page.media.end()) {
      asset.media = media->second;
    }
    asset.record = std::move(record);
    out.items.push_back(std::move(asset));
  }
  if (!page.next_id.empty()) {
    // Carries this page's listing revision, which on later pages equals the one in the cursor
    // received.
    PageCursor next{kPageCursorVersion, scope, digest, page.listing_revision, page.next_id};
    PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(next));
    out.next_cursor = EncodeCursorText(text);
  }
  return out;
}

}  // namespace pluvo::service::assetcatalog

namespace pluvo::json {

// Joins three JSON texts by hand: {"a":1}, {"b":2} and "upload" become
// {"a":1,"b":2,"sourceCategory":"upload"}. All three are marshalled and checked first, so a
// failure is reported before any of the object is written.
void Codec<service::assetcatalog::BrowseAsset>::Write(Writer& w,
                                                      const service::assetcatalog::BrowseAsset& v) {
  // The record's members, then the media facts and the category, in one object.
  Result<std::string> record = MarshalChecked(v.record);
  Result<std::string> media = MarshalChecked(v.media);
  Result<std::string> category = MarshalChecked(v.source_category);
  if (!record.ok()) return w.Fail(record.error());
  if (!media.ok()) return w.Fail(media.error());
  if (!category.ok()) return w.Fail(category.error());
  // Drops the closing brace so that members can follow. From here a size above 1 means that
  // something stands after the opening brace and a comma is needed.
  std::string merged = record->substr(0, record->size() - 1);
  // The text between the braces; empty for {}, in which case no comma may be added.
  const std::string media_members = media->substr(1, media->size() - 2);
  if (!media_members.empty()) merged += (merged.size() > 1 ? "," : "") + media_members;
  merged += std::string(merged.size() > 1 ? "," : "") + "\"sourceCategory\":" + *category + "}";
  w.RawJSON(merged);
}

void Codec<service::assetcatalog::BrowseAsset>::Read(Reader& r,
                                                     service::assetcatalog::BrowseAsset*) {
  r.Mismatch("browse asset (written only)");
}

}  // namespace pluvo::json
