// The virtual folders of the library: reads of one scope's folders and the one
// transaction that creates, renames, moves or removes a folder.
#include <unicode/uchar.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/utf8.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/assetcatalog/rows.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::assetcatalog {
namespace {

// A folder has at most this many ancestors.
constexpr int kMaxFolderAncestors = 63;

// A payload that does not parse is reported as invalid catalog data, with the parser's error
// wrapped beside it.
Result<domain::CatalogFolder> DecodeFolder(const std::string& payload) {
  domain::CatalogFolder folder;
  if (Error err = json::Unmarshal(payload, &folder)) {
    return Errorf("%w: stored folder: %w", domain::ErrInvalidCatalogData, err);
  }
  return folder;
}

// The simple Unicode case folding of a name, so that "Photos" and "PHOTOS" meet; bytes
// that are no UTF-8 stay apart from every character.
std::u32string FoldedName(std::string_view name) {
  std::u32string out;
  size_t i = 0;
  while (i < name.size()) {
    char32_t r = 0;
    size_t n = utf8::DecodeRune(name.substr(i), &r);
    if (n == 0) {
      // A byte such as 0xFF becomes 0xDCFF, a surrogate value that valid UTF-8 never encodes, so
      // it cannot equal a real character. The cast to unsigned char keeps bytes above 0x7F from
      // turning negative, and stepping by one byte lets decoding resume at the next character.
      out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    // Simple folding maps one character to one character, so "ß" and "ss" remain different names.
    out += static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
    i += n;
  }
  return out;
}

using FolderSet = std::map<std::string, domain::CatalogFolder>;

// Checks the whole set (sibling names, cycles, depth, missing parents) and gives every
// folder its location from its ancestors' ids.
Error PlaceFolders(FolderSet& folders) {
  // Names need to be unique only under the same parent: "Photos" and "PHOTOS" clash side by side
  // but may live in two different folders.
  std::map<std::pair<std::string, std::u32string>, std::string> siblings;
  for (const auto& [id, folder] : folders) {
    auto [it, inserted] =
        siblings.emplace(std::make_pair(folder.parent_id, FoldedName(folder.name)), id);
    if (!inserted) return domain::ErrCatalogConflict;
  }
  for (auto& [id, folder] : folders) {
    std::vector<std::string> chain = {id};
    std::set<std::string> seen = {id};
    std::string parent = folder.parent_id;
    while (!parent.empty()) {
      // The folder's own id is in the set from the start, so a folder that is its own parent fails
      // at once, and one moved below its own descendant fails when the walk comes back round.
      if (!seen.insert(parent).second) {
        return Errorf("%w: folder cycle", domain::ErrInvalidCatalogData);
      }
      // The chain includes the folder itself, so its size here equals the number of ancestors
      // there would be after adding this parent. At size 63 the 63rd ancestor is still accepted;
      // at 64 the next one is refused.
      if (static_cast<int>(chain.size()) > kMaxFolderAncestors) {
        return Errorf("%w: folder nesting too deep", domain::ErrInvalidCatalogData);
      }
      auto found = folders.find(parent);
      if (found == folders.end()) return domain::ErrCatalogRecordNotFound;
      chain.push_back(parent);
      parent = found->second.parent_id;
    }
    std::string path = "virtual";
    // The chain runs from the folder upwards, so it is read backwards: c in b in a gives
    // "virtual/a/b/c". The path is built from ids, so a rename leaves it alone while a move
    // changes it for the whole subtree.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "/" + *it;
    folder.location = {std::string(domain::kCatalogRootLibrary), path};
  }
  return Error();
}

// Comparing the location as well catches descendants of a moved folder, whose own name and parent
// are unchanged. A null before means the folder is new.
bool FolderChanged(const domain::CatalogFolder& now, const domain::CatalogFolder* before) {
  return before == nullptr || now.name != before->name || now.parent_id != before->parent_id ||
         now.location != before->location;
}

// Expects a location already set by PlaceFolders. For "virtual/a/b" the location key is
// "library/virtual/a/b" and the parent path "virtual/a"; a top folder "virtual/a" has the parent
// path "virtual". The upsert goes by id alone and overwrites the scope too, so the caller must
// first make sure the id is not taken elsewhere.
Error WriteFolderRow(const Context& ctx, sqldb::Handle& tx, const domain::CatalogFolder& folder) {
  PLUVO_TRY(folder.Validate());
  const std::string& path = folder.location.path;
  const size_t slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
  return tx
      .Exec(ctx,
            "INSERT INTO library_folders (id, scope, location_key, revision, parent_path, payload) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET scope = excluded.scope, "
            "location_key = excluded.location_key, revision = excluded.revision, parent_path = "
            "excluded.parent_path, payload = excluded.payload",
            folder.id, folder.scope.Key(), "library/" + path, folder.revision, parent_path,
            json::Marshal(folder))
      .error();
}

}  // namespace

Result<domain::CatalogFolder> AssetCatalogRepository::LibraryFolder(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view folder_id) const {
  Result<std::string> payload =
      db_->Get<std::string>(ctx, "SELECT payload FROM library_folders WHERE scope = ? AND id = ?",
                            scope.Key(), folder_id);
  if (!payload.ok()) {
    // Only a missing row becomes the domain's "not found"; other database errors pass through
    // unchanged.
    if (IsRecordNotFound(payload.error())) return domain::ErrCatalogRecordNotFound;
    return payload.error();
  }
  return DecodeFolder(*payload);
}

// Takes the handle as a parameter so that SaveLibraryFolder can read inside its own transaction.
// The rows come in no set order, and one payload that cannot be decoded fails the whole read.
Result<std::vector<domain::CatalogFolder>> AssetCatalogRepository::LibraryFolders(
    const Context& ctx, sqldb::Handle& db, const domain::CatalogScope& scope) const {
  std::vector<domain::CatalogFolder> folders;
  PLUVO_TRY(db.ForEach(
      ctx,
      "SELECT payload FROM library_folders WHERE scope = ? AND " +
          internal::VirtualFolderCondition(db, "payload"),
      [&](const sqldb::Row& row) -> Error {
        std::string payload;
        PLUVO_TRY(row.Scan(&payload));
        PLUVO_ASSIGN_OR_RETURN(domain::CatalogFolder folder, DecodeFolder(payload));
        folders.push_back(std::move(folder));
        return Error();
      },
      scope.Key()));
  return folders;
}

// Loads all virtual folders of the scope, applies the change to a copy in memory, has PlaceFolders
// check the result and then writes only the folders that differ. An expected revision of 0 means
// create; any other value must match the stored one. An empty name or an absent parent_id keeps
// the current value, while a present but empty parent_id moves the folder to the top.
Result<domain::CatalogFolder> AssetCatalogRepository::SaveLibraryFolder(
    const Context& ctx, std::string_view project_id, const domain::CatalogScope& folder_scope,
    const domain::CatalogScope& library_scope, std::string_view folder_id,
    int64_t expected_revision, std::string_view name, const std::optional<std::string>& parent_id,
    bool remove) const {
  domain::CatalogFolder answer;
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // The answer lives outside the body, so it is reset here in case the body is run more than
    // once.
    answer = domain::CatalogFolder();
    PLUVO_TRY(ProjectWritable(ctx, tx, project_id));
    PLUVO_ASSIGN_OR_RETURN(std::vector<domain::CatalogFolder> loaded_list,
                           LibraryFolders(ctx, tx, folder_scope));
    FolderSet loaded;
    for (domain::CatalogFolder& f : loaded_list) {
      // The id is copied out first because f is moved from in the same call.
      std::string id = f.id;
      loaded.emplace(std::move(id), std::move(f));
    }
    // The loaded set stays untouched as the "before" picture that decides which rows to write and
    // their next revision.
    FolderSet folders = loaded;
    const std::string id(folder_id);

    domain::CatalogFolder folder;
    if (expected_revision == 0) {
      if (auto it = folders.find(id); it != folders.end()) {
        // The same create again answers the folder it made; anything else reuses its id.
        if (it->second.name == name && parent_id && *parent_id == it->second.parent_id) {
          answer = it->second;
          return Error();
        }
        return domain::ErrCatalogConflict;
      }
      // The loaded set holds only this scope's virtual folders, so the id is also looked up across
      // the whole table. Without this, the upsert in WriteFolderRow would take over a row of
      // another scope.
      PLUVO_ASSIGN_OR_RETURN(
          int64_t taken,
          tx.Get<int64_t>(ctx, "SELECT COUNT(*) FROM library_folders WHERE id = ?", id));
      if (taken != 0) return domain::ErrCatalogConflict;
      folder.is_virtual = true;
      folder.schema_version = domain::kCatalogSchemaVersion;
      folder.id = id;
      folder.scope = folder_scope;
    } else {
      auto it = folders.find(id);
      // A folder that is gone counts as a conflict, just like one whose revision has moved on.
      if (it == folders.end() || it->second.revision != expected_revision) {
        return domain::ErrCatalogConflict;
      }
      folder = it->second;
    }

    if (parent_id) {
      folder.parent_id = *parent_id;
      if (!parent_id->empty() && !folders.contains(*parent_id)) {
        return domain::ErrCatalogRecordNotFound;
      }
    }
    if (!name.empty()) folder.name = std::string(name);
    if (remove) {
      folders.erase(id);
      // Direct children move up to the removed folder's parent. Removing b from a/b/c gives c the
      // parent a, and PlaceFolders then recomputes the paths of c and everything below it. If a
      // lifted child's name clashes with a new sibling, the whole removal is refused.
      for (auto& [child_id, child] : folders) {
        if (child.parent_id == id) child.parent_id = folder.parent_id;
      }
    } else {
      folders[id] = folder;
    }
    // This must come before the writes, since it both rejects a bad tree and sets the locations
    // that are compared and stored below.
    PLUVO_TRY(PlaceFolders(folders));

    if (remove) {
      PLUVO_TRY(tx.Exec(ctx, "DELETE FROM library_folders WHERE id = ? AND scope = ?", id,
                        folder_scope.Key())
                    .error());
      // Placement in a project is kept on the link rows, placement in the library on the asset
      // records, so each has its own way of lifting.
      if (!project_id.empty()) {
        PLUVO_TRY(LiftProjectAssets(ctx, tx, project_id, id, folder.parent_id));
      } else {
        PLUVO_TRY(LiftLibraryAssets(ctx, tx, folder_scope, id, folder.parent_id));
      }
    }
    for (auto& [fid, f] : folders) {
      auto before = loaded.find(fid);
      const domain::CatalogFolder* previous = before == loaded.end() ? nullptr : &before->second;
      if (!FolderChanged(f, previous)) continue;
      // A new folder starts at 1 and a changed one goes up by one, say from 3 to 4. Moving a
      // folder also raises its descendants, because their locations changed. f refers into the
      // set, so the answer taken from it below carries the new revision.
      f.revision = previous ? previous->revision + 1 : 1;
      PLUVO_TRY(WriteFolderRow(ctx, tx, f));
    }
    if (!remove) answer = folders[id];
    // When both scopes are the same, the counter must move only once.
    if (library_scope.Key() != folder_scope.Key()) {
      PLUVO_TRY(BumpLibraryRevision(ctx, tx, library_scope));
    }
    return BumpLibraryRevision(ctx, tx, folder_scope);
  });
  if (err) return err;
  return answer;
}

Error AssetCatalogRepository::LiftProjectAssets(const Context& ctx, sqldb::Handle& tx,
                                                std::string_view project_id,
                                                std::string_view folder_id,
                                                std::string_view parent_id) const {
  // The assets' rows change revision with their placement, so readers see them change;
  // the payload's revision is kept equal to the column's.
  struct Placed {
    std::string id;
    int64_t revision = 0;
    std::string payload;
  };
  // The rows are collected before any update, so no write is issued while the read is still being
  // stepped through.
  std::vector<Placed> placed;
  PLUVO_TRY(tx.ForEach(
      ctx,
      "SELECT a.id, a.revision, a.payload FROM library_assets a JOIN library_project_assets l ON "
      "l.asset_id = a.id WHERE l.project_id = ? AND l.folder_id = ?" +
          std::string(internal::ForUpdate(tx)),
      [&](const sqldb::Row& row) -> Error {
        Placed p;
        PLUVO_TRY(row.Scan(&p.id, &p.revision, &p.payload));
        placed.push_back(std::move(p));
        return Error();
      },
      project_id, folder_id));
  for (const Placed& p : placed) {
    domain::CatalogRecord record;
    if (Error err = json::Unmarshal(p.payload, &record)) {
      return Errorf("%w: stored record %s: %w", domain::ErrInvalidCatalogData, p.id, err);
    }
    // The column's revision is the base: at 7, both the column and the payload become 8.
    record.revision = p.revision + 1;
    PLUVO_TRY(tx.Exec(ctx, "UPDATE library_assets SET revision = ?, payload = ? WHERE id = ?",
                      record.revision, json::Marshal(record), p.id)
                  .error());
  }
  // The links move last because the query above finds the assets by the link's old folder id.
  return tx
      .Exec(
          ctx,
          "UPDATE library_project_assets SET folder_id = ? WHERE project_id = ? AND folder_id = ?",
          parent_id, project_id, folder_id)
      .error();
}

// Here the folder is part of the asset record itself, so each unarchived asset in the folder is
// decoded, given the new parent and stored again with a higher revision. Unlike the project
// variant, this also renews the update time.
Error AssetCatalogRepository::LiftLibraryAssets(const Context& ctx, sqldb::Handle& tx,
                                                const domain::CatalogScope& scope,
                                                std::string_view folder_id,
                                                std::string_view parent_id) const {
  std::vector<std::string> payloads;
  PLUVO_TRY(tx.ForEach(
      ctx,
      "SELECT payload FROM library_assets WHERE scope = ? AND folder_id = ? AND archived = 0" +
          std::string(internal::ForUpdate(tx)),
      [&](const sqldb::Row& row) -> Error {
        std::string payload;
        PLUVO_TRY(row.Scan(&payload));
        payloads.push_back(std::move(payload));
        return Error();
      },
      scope.Key(), folder_id));
  // One timestamp is taken for the whole batch, so all lifted assets show the same update time.
  const std::string now = domain::StringFromTime(Time::Now());
  for (const std::string& payload : payloads) {
    domain::CatalogRecord record;
    if (Error err = json::Unmarshal(payload, &record)) {
      return Errorf("%w: stored record: %w", domain::ErrInvalidCatalogData, err);
    }
    record.folder_id = std::string(parent_id);
    record.revision += 1;
    record.updated_at = now;
    PLUVO_TRY(ProjectCatalogRecord(ctx, tx, record));
  }
  return Error();
}

}  // namespace pluvo::repository::assetcatalog
