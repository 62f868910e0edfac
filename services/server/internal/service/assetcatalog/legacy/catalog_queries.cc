// The list views of an older file catalog: assets, directory entries and folder pages read
// from the projection while the catalog lock holds the state file's revision steady.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/legacy/catalog_service.h"
#include "services/server/internal/service/assetcatalog/legacy/metadata_files.h"
#include "services/server/internal/service/assetcatalog/page_cursor_text.h"
#include "services/server/internal/service/assetcatalog/request_digest.h"

namespace pluvo::service::assetcatalog::legacy {
namespace {

// Measured on the encoded text before any decoding, so an oversized cursor is turned away without
// being parsed.
constexpr size_t kMaxLegacyCursorLength = 4096;
constexpr int kLegacyCursorVersion = 1;
// Counted before duplicates are removed: 33 copies of one id are refused although they would
// shrink to a single match.
constexpr size_t kMaxFolderMatches = 32;
// Folders has a fixed page size, unlike Query and Entries, which take their limit from the
// request.
constexpr size_t kFolderPageSize = 200;
constexpr std::string_view kPhaseFolders = "folders";
constexpr std::string_view kPhaseAssets = "assets";

// The cursor of Query and Folders; with a phase, the cursor of Entries.
struct LegacyCursor {
  // The encoders fill this struct by position, so the order of the fields matters: version, scope,
  // digest, revision, after, phase.
  int v = 0;
  domain::CatalogScope scope;
  std::string filters;  // the request digest
  int64_t revision = 0;
  // The id after which the next page starts. It may be empty in an Entries cursor, where it means
  // the start of the phase; Query and Folders refuse that.
  std::string after;
  std::string phase;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("v", &LegacyCursor::v), json::Field("scope", &LegacyCursor::scope),
      json::Field("filters", &LegacyCursor::filters),
      json::Field("revision", &LegacyCursor::revision), json::Field("after", &LegacyCursor::after),
      json::Field("phase", &LegacyCursor::phase, json::kOmitEmpty));
};

// What the cursors of Query are bound to; stored in cursors, so its keys never change.
struct LegacyQueryDigest {
  QueryRequest query;
  std::optional<domain::CatalogSelection> selection;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Query", &LegacyQueryDigest::query),
                      json::Field("Selection", &LegacyQueryDigest::selection));
};

Result<std::string> EncodeLegacyCursor(const LegacyCursor& cursor) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(cursor));
  return EncodeCursorText(text);
}

// The request's cursor checked against the scope and the digest; none for an empty text.
// The revision is checked inside the lock.
Result<std::optional<LegacyCursor>> DecodeLegacyCursor(std::string_view text,
                                                       const domain::CatalogScope& scope,
                                                       const std::string& digest) {
  // Separates two failures: text that is too long or cannot be decoded is invalid data, while
  // decoded text that does not parse or belongs to another version, scope or request is a
  // conflict. A cursor issued for one search text and sent with another has a different digest, so
  // it ends as a conflict.
  if (text.empty()) return std::optional<LegacyCursor>();
  if (text.size() > kMaxLegacyCursorLength) return domain::ErrInvalidCatalogData;
  Result<std::string> decoded = DecodeCursorText(text);
  if (!decoded.ok()) return domain::ErrInvalidCatalogData;
  LegacyCursor cursor;
  if (json::UnmarshalComplete(*decoded, &cursor) || cursor.v != kLegacyCursorVersion ||
      cursor.scope != scope || cursor.filters != digest) {
    return domain::ErrCatalogConflict;
  }
  return std::optional<LegacyCursor>(std::move(cursor));
}

// Pages are only joined within one revision: a cursor issued at revision 3 is refused once the
// state is at 4, as entries might otherwise be skipped or repeated.
Error CheckLegacyRevision(const std::optional<LegacyCursor>& cursor,
                          const domain::CatalogState& state) {
  if (cursor && cursor->revision != state.revision) return domain::ErrCatalogConflict;
  return Error();
}

// These two sync states take precedence over the general status; any other sync state is not shown
// and the status is returned.
std::string SyncStateOf(const domain::CatalogState& state) {
  if (state.sync_status == "offline" || state.sync_status == "needs-repair") {
    return state.sync_status;
  }
  return state.status;
}

// Fills in the default root in place. Callers run it before computing the digest, so an empty root
// and an explicit library root accept each other's cursors. The legacy work root is valid only for
// a project scope.
Error CheckLegacyRoot(std::string* root, const domain::CatalogScope& scope) {
  if (root->empty()) *root = std::string(domain::kCatalogRootLibrary);
  if (*root == domain::kCatalogRootLibrary) return Error();
  if (*root == domain::kCatalogRootLegacyWork && scope.kind == domain::kCatalogScopeProject) {
    return Error();
  }
  return Errorf("%w: root", domain::ErrInvalidCatalogData);
}

BrowseAsset LegacyBrowseAsset(domain::CatalogRecord record, const domain::CatalogPage& page) {
  BrowseAsset asset;
  // The category and the media are looked up before the record is moved into the asset, since both
  // need its fields. A record without a media entry keeps the default media value.
  asset.source_category = SourceCategory(record.origins);
  if (auto media = page.media.find(record.id); media != page.media.end()) {
    asset.media = media->second;
  }
  asset.record = std::move(record);
  return asset;
}

// The parent paths of a location path from the nearest outwards, "." left out.
std::vector<std::string> LegacyParentPaths(const std::string& path) {
  std::vector<std::string> parents;
  std::string rest = path;
  // Cuts at the last slash each time: "a/b/c" gives "a/b" and then "a", while "a" has no slash and
  // gives an empty list.
  for (size_t slash = rest.rfind('/'); slash != std::string::npos; slash = rest.rfind('/')) {
    rest = rest.substr(0, slash);
    parents.push_back(rest);
  }
  return parents;
}

}  // namespace

// Normalizes the request, binds it to a digest, and then reads state and projection under one
// lock. The digest is taken after normalizing, so requests that normalize to the same form can
// share cursors.
Result<QueryPage> Service::Query(const Context& ctx, QueryRequest request) {
  PLUVO_TRY(NormalizeQuery(&request));
  LegacyQueryDigest digest_value{request, request.selection};
  // The cursor changes from page to page, so it is left out of the digest; with it included, no
  // cursor would match the request that sends it back.
  digest_value.query.cursor.clear();
  PLUVO_ASSIGN_OR_RETURN(std::string digest, RequestDigest(digest_value));
  PLUVO_ASSIGN_OR_RETURN(std::optional<LegacyCursor> cursor,
                         DecodeLegacyCursor(request.cursor, Scope(), digest));
  if (cursor && !domain::ValidCatalogID(cursor->after)) return domain::ErrCatalogConflict;

  QueryPage out;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    // Recovery runs before the state is read, so the revision compared with the cursor and the
    // projection is the one that holds after it.
    PLUVO_TRY(RecoverLocked(root));
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogState state, metadata::State(root, Scope()));
    PLUVO_TRY(CheckLegacyRevision(cursor, state));
    domain::CatalogQuery query{.scope = Scope(),
                               .folder_id = request.folder_id,
                               .search = request.search,
                               .include_descendants = request.include_descendants,
                               .selection = request.selection,
                               .after_id = cursor ? cursor->after : "",
                               .limit = request.limit};
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogPage page, projection_->Query(ctx, query));
    // The state file and the projection are separate sources. When their revisions differ the
    // query fails rather than label the projection's records with a revision they do not belong
    // to.
    if (page.revision != state.revision) return domain::ErrCatalogConflict;
    out.items.reserve(page.items.size());
    for (domain::CatalogRecord& record : page.items) {
      out.items.push_back(LegacyBrowseAsset(std::move(record), page));
    }
    out.revision = state.revision;
    out.sync_state = SyncStateOf(state);
    // An empty next_id marks the last page and leaves next_cursor empty. The phase is passed as ""
    // and so stays out of the cursor's JSON.
    if (!page.next_id.empty()) {
      PLUVO_ASSIGN_OR_RETURN(out.next_cursor,
                             EncodeLegacyCursor({kLegacyCursorVersion, Scope(), digest,
                                                 state.revision, page.next_id, ""}));
    }
    return Error();
  }));
  return out;
}

// Lists folders first and then assets, in pages that may hold both. With a limit of 50 and 30
// folders left, the page takes those 30 and up to 20 assets. The cursor's phase tells which of the
// two lists the next page goes on with.
Result<DirectoryPage> Service::Entries(const Context& ctx, EntriesRequest request) {
  PLUVO_TRY(CheckLegacyRoot(&request.root, Scope()));
  const std::optional<std::string>& folder_id = request.query.folder_id;
  if (folder_id && !domain::ValidCatalogID(*folder_id)) return domain::ErrInvalidCatalogData;
  std::vector<std::string>& matches = request.folder_matches;
  if (matches.size() > kMaxFolderMatches) return domain::ErrInvalidCatalogData;
  for (const std::string& id : matches) {
    if (!domain::ValidCatalogID(id)) return domain::ErrInvalidCatalogData;
  }
  // Sorted and without duplicates before the digest is taken, so the matches b, a, a and the
  // matches a, b count as the same request and accept the same cursors.
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  PLUVO_TRY(NormalizeQuery(&request.query));
  EntriesRequest digest_value = request;
  digest_value.query.cursor.clear();
  PLUVO_ASSIGN_OR_RETURN(std::string digest, RequestDigest(digest_value));
  PLUVO_ASSIGN_OR_RETURN(std::optional<LegacyCursor> cursor,
                         DecodeLegacyCursor(request.query.cursor, Scope(), digest));
  std::string phase(kPhaseFolders);
  std::string after;
  if (cursor) {
    // An empty after is allowed here, because a page filled exactly by folders issues an assets
    // cursor that starts at the beginning.
    if ((cursor->phase != kPhaseFolders && cursor->phase != kPhaseAssets) ||
        (!cursor->after.empty() && !domain::ValidCatalogID(cursor->after))) {
      return domain::ErrCatalogConflict;
    }
    phase = cursor->phase;
    after = cursor->after;
  }
  const int limit = request.query.limit;

  DirectoryPage out;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogState state, metadata::State(root, Scope()));
    PLUVO_TRY(CheckLegacyRevision(cursor, state));
    // The folder listing is an optional interface of the projection; one that lacks it cannot
    // serve this view at all, not even its assets phase.
    auto* directory = dynamic_cast<DirectoryProjection*>(projection_.get());
    if (directory == nullptr) return domain::ErrInvalidCatalogData;

    // Without a folder id the listing starts at the top of the root, written as the path ".".
    domain::CatalogLocation current{request.root, "."};
    if (folder_id) {
      domain::CatalogFolder folder;
      if (Error err = FolderLocked(root, *folder_id, &folder)) {
        return IsNotExist(err) ? domain::ErrCatalogRecordNotFound : err;
      }
      // A folder id is only accepted under the root that was asked for; a folder from the other
      // root is invalid data, not an empty listing.
      if (folder.location.root != request.root) return domain::ErrInvalidCatalogData;
      // Copied here because the folder itself is moved into the page below, while its location is
      // still needed for both queries.
      current = folder.location;
      for (const std::string& parent : LegacyParentPaths(folder.location.path)) {
        PLUVO_ASSIGN_OR_RETURN(domain::CatalogFolder ancestor,
                               directory->DirectoryAncestor(ctx, Scope(), {request.root, parent}));
        out.ancestors.push_back(std::move(ancestor));
      }
      // The parents were gathered from the nearest outwards; reversing them puts the outermost
      // folder first.
      std::reverse(out.ancestors.begin(), out.ancestors.end());
      out.current_folder = std::move(folder);
    }
    out.root = request.root;
    out.revision = state.revision;
    out.sync_state = SyncStateOf(state);
    // Ends a page that has a successor. Scope, digest and revision are the same for either phase,
    // so callers pass just the phase and the position.
    auto next = [&](std::string_view next_phase, const std::string& next_after) -> Error {
      PLUVO_ASSIGN_OR_RETURN(
          out.next_cursor,
          EncodeLegacyCursor({kLegacyCursorVersion, Scope(), digest, state.revision, next_after,
                              std::string(next_phase)}));
      return Error();
    };

    int folder_entries = 0;
    if (phase == kPhaseFolders) {
      PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> hidden,
                             HiddenLegacyFoldersLocked(ctx, root, state, request.root, ""));
      // Asks for one folder more than fits to learn whether others follow. With a limit of 50 and
      // 51 returned, the last is dropped and the cursor points after the 50th, so the dropped one
      // opens the next page.
      PLUVO_ASSIGN_OR_RETURN(std::vector<domain::CatalogFolder> folders,
                             directory->DirectoryFolders(ctx, {.scope = Scope(),
                                                               .root = request.root,
                                                               .parent_path = current.path,
                                                               .search = request.query.search,
                                                               .after_id = after,
                                                               .matches = matches,
                                                               .hidden = hidden,
                                                               .limit = limit + 1}));
      const bool more = static_cast<int>(folders.size()) > limit;
      if (more) folders.resize(static_cast<size_t>(limit));
      for (domain::CatalogFolder& folder : folders) {
        out.items.push_back({.type = "folder", .folder = std::move(folder)});
      }
      folder_entries = static_cast<int>(out.items.size());
      if (more) return next(kPhaseFolders, out.items.back().folder->id);
      after.clear();  // the assets start from their beginning
    }

    // When folders take up the whole page, the asset query asks for a single record, just to learn
    // whether a next page is needed.
    const bool filled = folder_entries == limit;
    domain::CatalogQuery query{.directory = current,
                               .scope = Scope(),
                               .search = request.query.search,
                               .include_descendants = request.query.include_descendants,
                               .after_id = after,
                               .limit = filled ? 1 : limit - folder_entries};
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogPage page, projection_->Query(ctx, query));
    if (page.revision != state.revision) return domain::ErrCatalogConflict;
    if (filled) {
      // The page is full of folders; the assets begin on the next one.
      if (!page.items.empty()) return next(kPhaseAssets, "");
      // No assets follow the full page of folders, so next_cursor stays empty and the listing ends
      // here.
      return Error();
    }
    // Moving the records leaves page.media intact, which LegacyBrowseAsset still reads for each of
    // them.
    for (domain::CatalogRecord& record : page.items) {
      out.items.push_back({.type = "asset", .asset = LegacyBrowseAsset(std::move(record), page)});
    }
    if (!page.next_id.empty()) return next(kPhaseAssets, page.next_id);
    return Error();
  }));
  return out;
}

// Lists the folders below a parent, or those matching a search, in pages of 200 without the hidden
// ones, and notes which of them can be expanded. The cursor is decoded inside the lock here, after
// recovery and the state have been read.
Result<FolderPage> Service::Folders(const Context& ctx, FolderQuery query) {
  PLUVO_TRY(CheckLegacyRoot(&query.root, Scope()));
  if (!query.visible_folder_id.empty() && !domain::ValidCatalogID(query.visible_folder_id)) {
    return domain::ErrInvalidCatalogData;
  }
  FolderQuery digest_value = query;
  digest_value.cursor.clear();
  PLUVO_ASSIGN_OR_RETURN(std::string digest, RequestDigest(digest_value));

  FolderPage out;
  PLUVO_TRY(metadata_->WithLock(ctx, /*read=*/false, [&](const ConfinedRoot& root) -> Error {
    PLUVO_TRY(RecoverLocked(root));
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogState state, metadata::State(root, Scope()));
    out.revision = state.revision;
    PLUVO_ASSIGN_OR_RETURN(std::optional<LegacyCursor> cursor,
                           DecodeLegacyCursor(query.cursor, Scope(), digest));
    if (cursor && !domain::ValidCatalogID(cursor->after)) return domain::ErrCatalogConflict;
    PLUVO_TRY(CheckLegacyRevision(cursor, state));

    // A parent folder decides both root and path, overriding the requested root. A search uses
    // only the root, so it is not confined to the parent's path.
    std::string list_root = query.root;
    std::string list_path = ".";
    if (!query.parent_id.empty()) {
      domain::CatalogFolder parent;
      PLUVO_TRY(FolderLocked(root, query.parent_id, &parent));
      list_root = parent.location.root;
      list_path = parent.location.path;
      out.parent = std::move(parent);
    }
    auto* detail = dynamic_cast<DetailProjection*>(projection_.get());
    if (detail == nullptr) return domain::ErrInvalidCatalogData;
    auto* search = dynamic_cast<FolderSearchProjection*>(projection_.get());
    // The search interface is required only when there is search text; the detail interface is
    // needed in either case, for the parent lookup at the end.
    if (!query.search.empty() && search == nullptr) return domain::ErrInvalidCatalogData;
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<std::string> hidden,
        HiddenLegacyFoldersLocked(ctx, root, state, list_root, query.visible_folder_id));
    // The set serves the membership tests in the loop; the vector is kept because the parent
    // lookup takes it too.
    const std::set<std::string> hidden_set(hidden.begin(), hidden.end());

    // Hidden folders can make a batch short of a page; the next batch fills it up.
    constexpr int kBatch = static_cast<int>(kFolderPageSize) + 1;
    std::string after = cursor ? cursor->after : "";
    // Runs until a 201st visible folder shows that another page exists, or the source runs out. If
    // 5 of the first 201 are hidden, 196 remain and a second batch is read.
    while (out.items.size() <= kFolderPageSize) {
      Result<std::vector<domain::CatalogFolder>> batch =
          query.search.empty()
              ? detail->CatalogFolders(ctx, Scope(), list_root, list_path, after, kBatch)
              : search->SearchCatalogFolders(ctx, Scope(), list_root, query.search, after, kBatch);
      if (!batch.ok()) return batch.error();
      // Taken from the unfiltered batch, so reading moves on even when its last folder is hidden,
      // and before the loop below moves the folders out.
      if (!batch->empty()) after = batch->back().id;
      for (domain::CatalogFolder& folder : *batch) {
        if (!hidden_set.contains(folder.id)) out.items.push_back(std::move(folder));
      }
      // Fewer than the 201 folders asked for means that the projection has no more to give.
      if (batch->size() <= kFolderPageSize) break;
    }
    if (out.items.size() > kFolderPageSize) {
      out.items.resize(kFolderPageSize);
      // Points after the 200th folder kept, not after the last one read, so visible folders cut
      // off by the resize come back on the next page.
      PLUVO_ASSIGN_OR_RETURN(out.next_cursor,
                             EncodeLegacyCursor({kLegacyCursorVersion, Scope(), digest,
                                                 state.revision, out.items.back().id, ""}));
    }
    // An empty page has no paths to look up, so it ends before the parent query; its revision is
    // already set.
    if (out.items.empty()) return Error();

    std::vector<std::string> paths;
    for (const domain::CatalogFolder& folder : out.items) paths.push_back(folder.location.path);
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> parents,
                           detail->CatalogFolderParents(ctx, Scope(), list_root, paths, hidden));
    const std::set<std::string> expandable(parents.begin(), parents.end());
    // The lookup answers with paths, so they are matched back to this page's folders, and the ids
    // come out in the order of the items.
    for (const domain::CatalogFolder& folder : out.items) {
      if (expandable.contains(folder.location.path)) {
        out.expandable_folder_ids.push_back(folder.id);
      }
    }
    return Error();
  }));
  return out;
}

}  // namespace pluvo::service::assetcatalog::legacy
