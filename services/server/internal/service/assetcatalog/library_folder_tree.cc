// The folder tree pages, the folder layout and the directory pages of the library.
#include "services/server/internal/service/assetcatalog/library_folder_tree.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/page_cursor_text.h"
#include "services/server/internal/service/assetcatalog/request_digest.h"

namespace pluvo::service::assetcatalog {
namespace {

// Fixed for the folder tree; directory pages take their limit from the request instead.
constexpr size_t kFolderPageSize = 200;
constexpr size_t kMaxFolderCursorLength = 8192;
constexpr size_t kMaxFolderSearchBytes = 1024;
constexpr size_t kMaxDirectoryCursorLength = 8192;
// Counts the folders above the parent: 63 are collected, and a chain that needs a 64th is a
// conflict.
constexpr int kMaxAncestors = 63;
// Tree cursors know just this phase. Directory cursors start in folders and move on to assets,
// never back.
constexpr std::string_view kPhaseVirtual = "virtual";
constexpr std::string_view kPhaseFolders = "folders";
constexpr std::string_view kPhaseAssets = "assets";

// The revisions of both cursors are listing revisions: media facts filled in meanwhile
// change no folder and no asset page.
struct FolderTreeCursor {
  std::string project;
  // Digest of the request without its cursor, which ties the cursor to one parent and one search.
  std::string digest;
  // Id of the last folder already returned; the next page starts with the id after it.
  std::string after;
  int64_t revision = 0;
  std::string phase;

  // These names are part of the text that clients hold and send back, so renaming one affects
  // cursors already handed out.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Project", &FolderTreeCursor::project),
                      json::Field("Digest", &FolderTreeCursor::digest),
                      json::Field("After", &FolderTreeCursor::after),
                      json::Field("Revision", &FolderTreeCursor::revision),
                      json::Field("Phase", &FolderTreeCursor::phase));
};

// Position in a directory listing that runs through two sources, first the child folders and then
// the assets. Scope, project, digest and revision must match the new request before the position
// is used.
struct DirectoryCursor {
  std::string project;
  std::string digest;
  std::string phase;
  // Id of the last folder sent; the sort position is looked up again from it.
  std::string folder_cursor;
  // The cursor of the asset query, carried inside this one. Empty means the assets start from the
  // beginning.
  std::string asset_cursor;
  int64_t revision = 0;
  domain::CatalogScope scope;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Project", &DirectoryCursor::project),
                      json::Field("Digest", &DirectoryCursor::digest),
                      json::Field("Phase", &DirectoryCursor::phase),
                      json::Field("FolderCursor", &DirectoryCursor::folder_cursor),
                      json::Field("AssetCursor", &DirectoryCursor::asset_cursor),
                      json::Field("Revision", &DirectoryCursor::revision),
                      json::Field("Scope", &DirectoryCursor::scope));
};

template <typename T>
Result<std::string> EncodeCursor(const T& cursor) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(cursor));
  return EncodeCursorText(text);
}

// Any fault of a given cursor is a conflict: the client starts again.
template <typename T>
Result<T> DecodeCursor(std::string_view text) {
  Result<std::string> decoded = DecodeCursorText(text);
  if (!decoded.ok()) return domain::ErrCatalogConflict;
  T cursor;
  if (Error err = json::UnmarshalComplete(*decoded, &cursor)) return domain::ErrCatalogConflict;
  return cursor;
}

bool ValidRoot(std::string_view root) {
  return root.empty() || root == domain::kCatalogRootLibrary;
}

// Without a project the folders share the library's scope; with one they live in the project's.
domain::CatalogScope FolderScopeOf(const domain::CatalogScope& library,
                                   std::string_view project_id) {
  if (project_id.empty()) return library;
  return {std::string(domain::kCatalogScopeProject), std::string(project_id)};
}

}  // namespace

// The members a directory request adds to the browse request in its JSON form.
struct EntriesExtra {
  // Both members are left out when empty, so a request that uses neither adds nothing to the JSON.
  std::string root;
  std::vector<std::string> folder_matches;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("root", &EntriesExtra::root, json::kOmitEmpty),
      json::Field("folderMatches", &EntriesExtra::folder_matches, json::kOmitEmpty));
};

namespace {

// The search text must already be lowered; callers do that once and not for each folder. An empty
// search matches any name.
bool NameHolds(const domain::CatalogFolder& folder, const std::string& lowered_search) {
  return strings::ToLower(folder.name).find(lowered_search) != std::string::npos;
}

}  // namespace

// Loads the folders of the scope at once and does filtering, ordering and paging in memory.
// Without a search it lists the direct children of parent_id, with one it looks at the whole
// scope.
Result<FolderPage> Library::Folders(const Context& ctx, std::string_view project_id,
                                    const FolderQuery& request) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.ScopeBound(ctx, project_id, false));
  if (!ValidRoot(request.root)) return domain::ErrInvalidCatalogData;
  const domain::CatalogScope folder_scope = FolderScopeOf(scope, project_id);
  PLUVO_ASSIGN_OR_RETURN(std::vector<domain::CatalogFolder> folders,
                         bound.repo_.LibraryFolders(ctx, *bound.repo_.db(), folder_scope));

  FolderPage page;
  if (!request.parent_id.empty()) {
    Result<domain::CatalogFolder> parent =
        bound.repo_.LibraryFolder(ctx, folder_scope, request.parent_id);
    if (!parent.ok()) return parent.error();
    if (!parent->is_virtual) return domain::ErrCatalogRecordNotFound;
    // The pointers refer into the folders vector. They are used before the sort and the moves
    // further down, which would leave them pointing at other or emptied folders.
    std::map<std::string, const domain::CatalogFolder*> by_id;
    for (const domain::CatalogFolder& f : folders) by_id[f.id] = &f;
    // Starts with the parent itself, so a chain that leads back to it is caught as well.
    std::set<std::string> seen = {parent->id};
    std::string up = parent->parent_id;
    // Climbs from the parent to the top. For A/B/C with C as parent it collects B, then A, and the
    // reversal gives A, B. An ancestor that is absent, repeated or too deep is a conflict.
    while (!up.empty()) {
      auto found = by_id.find(up);
      if (found == by_id.end() || !seen.insert(up).second ||
          static_cast<int>(page.ancestors.size()) >= kMaxAncestors) {
        return domain::ErrCatalogConflict;
      }
      page.ancestors.push_back(*found->second);
      up = found->second->parent_id;
    }
    std::reverse(page.ancestors.begin(), page.ancestors.end());
    page.parent = std::move(parent).value();
  }
  if (request.cursor.size() > kMaxFolderCursorLength ||
      request.search.size() > kMaxFolderSearchBytes) {
    return domain::ErrInvalidCatalogData;
  }
  // The cursor differs from page to page and is cleared, or no later page could match the digest
  // of the first.
  FolderQuery digested = request;
  digested.cursor.clear();
  PLUVO_ASSIGN_OR_RETURN(std::string digest, RequestDigest(digested));
  PLUVO_ASSIGN_OR_RETURN(repository::assetcatalog::ScopeRevisions revisions,
                         bound.repo_.LibraryRevisions(ctx, folder_scope));
  // The page reports the general revision, while cursors are checked against the listing revision.
  page.revision = revisions.revision;

  FolderTreeCursor cursor{std::string(project_id), digest, "", revisions.listing,
                          std::string(kPhaseVirtual)};
  if (!request.cursor.empty()) {
    PLUVO_ASSIGN_OR_RETURN(FolderTreeCursor given, DecodeCursor<FolderTreeCursor>(request.cursor));
    if (given.project != project_id || given.digest != digest ||
        given.revision != revisions.listing || given.phase != kPhaseVirtual) {
      return domain::ErrCatalogConflict;
    }
    cursor.after = given.after;
  }

  // Gathered from the full list before the loop moves folders out of it, so a folder counts as
  // expandable even if its children are not on this page or do not match the search.
  std::set<std::string> with_children;
  for (const domain::CatalogFolder& f : folders) {
    if (!f.parent_id.empty()) with_children.insert(f.parent_id);
  }
  // The order must be the one the cursor compares by, since paging skips every id up to the last
  // one returned.
  std::sort(
      folders.begin(), folders.end(),
      [](const domain::CatalogFolder& a, const domain::CatalogFolder& b) { return a.id < b.id; });
  const std::string search = strings::ToLower(request.search);
  for (domain::CatalogFolder& folder : folders) {
    if (folder.id <= cursor.after) continue;
    const bool kept =
        request.search.empty() ? folder.parent_id == request.parent_id : NameHolds(folder, search);
    if (!kept) continue;
    // Tested once a further match is known and before the cursor advances. Exactly 200 matches
    // thus give no next cursor, and with 201 the cursor names the 200th.
    if (page.items.size() == kFolderPageSize) {
      PLUVO_ASSIGN_OR_RETURN(page.next_cursor, EncodeCursor(cursor));
      break;
    }
    // The id has to be read here, before the folder is moved into the page.
    cursor.after = folder.id;
    if (with_children.contains(folder.id)) page.expandable_folder_ids.push_back(folder.id);
    page.items.push_back(std::move(folder));
  }
  return page;
}

Result<assetlayout::LibraryLayout> Library::Layout(const Context& ctx,
                                                   std::string_view project_id) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.ScopeBound(ctx, project_id, false));
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<domain::CatalogFolder> folders,
      bound.repo_.LibraryFolders(ctx, *bound.repo_.db(), FolderScopeOf(scope, project_id)));
  assetlayout::LibraryLayout layout;
  for (const domain::CatalogFolder& f : folders) {
    layout.folders.push_back({.name = f.name, .id = f.id, .role = "", .path = f.location.path});
  }
  return layout;
}

// Child folders in order of path and then id, beginning after the folder named by folder_cursor.
// Up to limit + 1 come back, so the caller can tell a full page from one with more behind it. Uses
// the repository directly and therefore expects a library that is already bound.
Result<std::vector<domain::CatalogFolder>> Library::DirectoryFoldersBound(
    const Context& ctx, const domain::CatalogScope& folder_scope, std::string_view folder_id,
    std::string_view folder_cursor, std::string_view search, int limit) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<domain::CatalogFolder> folders,
                         repo_.LibraryFolders(ctx, *repo_.db(), folder_scope));
  std::string resume_path, resume_id;
  if (!folder_cursor.empty()) {
    // A folder that can no longer be found has no position to resume from, so the error of the
    // lookup is returned.
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogFolder after,
                           repo_.LibraryFolder(ctx, folder_scope, folder_cursor));
    resume_path = after.location.path;
    resume_id = after.id;
  }
  const std::string lowered = strings::ToLower(search);
  std::vector<domain::CatalogFolder> kept;
  for (domain::CatalogFolder& f : folders) {
    if (f.parent_id != folder_id) continue;
    // Must use the same keys as the sort below. The id settles equal paths: after (a, 2), the
    // entry (a, 3) is kept and (a, 1) is skipped.
    if (!folder_cursor.empty() &&
        std::tie(f.location.path, f.id) <= std::tie(resume_path, resume_id)) {
      continue;
    }
    if (!search.empty() && !NameHolds(f, lowered)) continue;
    kept.push_back(std::move(f));
  }
  std::sort(kept.begin(), kept.end(),
            [](const domain::CatalogFolder& a, const domain::CatalogFolder& b) {
              return std::tie(a.location.path, a.id) < std::tie(b.location.path, b.id);
            });
  // For a limit of 50 this keeps 51, the last one serving as the sign that more follow.
  if (kept.size() > static_cast<size_t>(limit) + 1) kept.resize(static_cast<size_t>(limit) + 1);
  return kept;
}

// Fills a page with child folders first and then with assets, under one limit and one cursor. The
// listing revision read at the start must still hold when the assets are queried.
Result<DirectoryPage> Library::Entries(const Context& ctx, std::string_view project_id,
                                       const EntriesRequest& request) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.ScopeBound(ctx, project_id, false));
  if (!ValidRoot(request.root)) return domain::ErrInvalidCatalogData;
  EntriesRequest normalized = request;
  // Comes before the digest and the limit, so that both are taken from the normalized query.
  PLUVO_TRY(NormalizeQuery(&normalized.query));
  const int limit = normalized.query.limit;
  EntriesRequest digested = normalized;
  digested.query.cursor.clear();
  PLUVO_ASSIGN_OR_RETURN(std::string digest, RequestDigest(digested));

  DirectoryPage page;
  PLUVO_ASSIGN_OR_RETURN(repository::assetcatalog::ScopeRevisions revisions,
                         bound.repo_.LibraryRevisions(ctx, scope));
  page.revision = revisions.revision;
  DirectoryCursor cursor{std::string(project_id), digest, std::string(kPhaseFolders), "", "",
                         revisions.listing,       scope};
  if (!request.query.cursor.empty()) {
    // Unlike the folder tree, an overlong cursor here is a conflict, as with other faults of a
    // cursor.
    if (request.query.cursor.size() > kMaxDirectoryCursorLength) return domain::ErrCatalogConflict;
    PLUVO_ASSIGN_OR_RETURN(DirectoryCursor given,
                           DecodeCursor<DirectoryCursor>(request.query.cursor));
    if (given.scope != scope || given.project != project_id || given.digest != digest ||
        given.revision != revisions.listing ||
        (given.phase != kPhaseFolders && given.phase != kPhaseAssets)) {
      return domain::ErrCatalogConflict;
    }
    // Takes over the phase and both positions; the remaining fields were just found equal.
    cursor = std::move(given);
  }

  // The top of the library, unless a folder is named below and puts its own location here for the
  // asset query.
  domain::CatalogLocation location{std::string(domain::kCatalogRootLibrary), "."};
  const domain::CatalogScope folder_scope = FolderScopeOf(scope, project_id);
  const std::string folder_id = normalized.query.folder_id.value_or("");
  if (!folder_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogFolder current,
                           bound.repo_.LibraryFolder(ctx, folder_scope, folder_id));
    if (!current.is_virtual) return domain::ErrCatalogRecordNotFound;
    location = current.location;
    std::set<std::string> seen = {current.id};
    for (std::string up = current.parent_id; !up.empty();) {
      // The write path keeps the tree free of cycles; a damaged one still ends here.
      if (!seen.insert(up).second) return domain::ErrCatalogConflict;
      PLUVO_ASSIGN_OR_RETURN(domain::CatalogFolder ancestor,
                             bound.repo_.LibraryFolder(ctx, folder_scope, up));
      // Read before the ancestor is moved into the page on the next step.
      up = ancestor.parent_id;
      page.ancestors.push_back(std::move(ancestor));
    }
    std::reverse(page.ancestors.begin(), page.ancestors.end());
    page.current_folder = std::move(current);
  }

  if (cursor.phase == kPhaseFolders) {
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<domain::CatalogFolder> children,
        bound.DirectoryFoldersBound(ctx, folder_scope, folder_id, cursor.folder_cursor,
                                    normalized.query.search, limit));
    const bool more = children.size() > static_cast<size_t>(limit);
    if (more) children.resize(static_cast<size_t>(limit));
    for (domain::CatalogFolder& child : children) {
      page.items.push_back({.type = "folder", .folder = std::move(child)});
    }
    // The phase stays on folders, so the next page goes on after the last one sent. The extra
    // folder was cut off above and appears there again.
    if (more) {
      cursor.folder_cursor = page.items.back().folder->id;
      PLUVO_ASSIGN_OR_RETURN(page.next_cursor, EncodeCursor(cursor));
      return page;
    }
    // The folders are used up, and the rest of this same page goes to assets.
    cursor.phase = std::string(kPhaseAssets);
  }

  // With a limit of 50 and 12 folders, 38 places are left. With 50 folders none are, yet one asset
  // is still asked for, just to learn whether a next page is needed.
  const int remaining = limit - static_cast<int>(page.items.size());
  QueryRequest assets = normalized.query;
  assets.cursor = remaining > 0 ? cursor.asset_cursor : "";
  assets.limit = remaining > 0 ? remaining : 1;
  PLUVO_ASSIGN_OR_RETURN(QueryPage listed, bound.QueryBound(ctx, project_id, assets, location));
  // A change of the listing between the first revision read and this query would mix two states in
  // one page, so the client has to start again.
  if (listed.listing_revision != revisions.listing) return domain::ErrCatalogConflict;
  if (remaining > 0) {
    for (BrowseAsset& asset : listed.items) {
      page.items.push_back({.type = "asset", .asset = std::move(asset)});
    }
    if (!listed.next_cursor.empty()) {
      // The phase is already assets, so the next page skips the folders and resumes inside the
      // asset query.
      cursor.asset_cursor = listed.next_cursor;
      PLUVO_ASSIGN_OR_RETURN(page.next_cursor, EncodeCursor(cursor));
    }
  } else if (!listed.items.empty()) {
    // The folders filled the page: the assets begin on the next one.
    cursor.asset_cursor.clear();
    PLUVO_ASSIGN_OR_RETURN(page.next_cursor, EncodeCursor(cursor));
  }
  return page;
}

}  // namespace pluvo::service::assetcatalog

namespace pluvo::json {

void Codec<service::assetcatalog::EntriesRequest>::Write(
    Writer& w, const service::assetcatalog::EntriesRequest& v) {
  // The browse request's members and the two of the directory, in one object.
  Result<std::string> query = MarshalChecked(v.query);
  Result<std::string> extra =
      MarshalChecked(service::assetcatalog::EntriesExtra{v.root, v.folder_matches});
  if (!query.ok()) return w.Fail(query.error());
  if (!extra.ok()) return w.Fail(extra.error());
  // Joins two objects as text. From {"a":1} the closing brace goes, from {"root":"x"} both braces,
  // and the result is {"a":1,"root":"x"}.
  std::string merged = query->substr(0, query->size() - 1);
  const std::string members = extra->substr(1, extra->size() - 2);
  // The comma is written only if both sides have members; a merged text of one character is the
  // bare opening brace.
  if (!members.empty()) merged += (merged.size() > 1 ? "," : "") + members;
  w.RawJSON(merged + "}");
}

// Reading reports a mismatch and leaves the target alone, since the merged form is meant for
// output.
void Codec<service::assetcatalog::EntriesRequest>::Read(Reader& r,
                                                        service::assetcatalog::EntriesRequest*) {
  r.Mismatch("directory request (written only)");
}

}  // namespace pluvo::json
