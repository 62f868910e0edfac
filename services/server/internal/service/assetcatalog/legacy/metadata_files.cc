/*
 * Turns catalog JSON files into validated domain values and decides which faults are fatal. The
 * Read overloads share one path: check the path, read with a size bound, decode, validate. State
 * and Record add the check that the content belongs to the requested scope, and both pass read
 * errors up. LoadSnapshot needs a good state first, then scans three directories, where a bad file
 * only adds an issue.
 */
#include "services/server/internal/service/assetcatalog/legacy/metadata_files.h"

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::assetcatalog::legacy::metadata {
namespace {

// Catalog files are small JSON objects; this only bounds a damaged or hostile one.
constexpr size_t kMaxMetadataFileBytes = 16 << 20;

// T must provide Validate(). A missing file keeps its not-exist error, which Record relies on to
// tell absence from damage. Decode errors are wrapped with the path, while validation errors are
// returned as they are. When validation fails, out already holds the decoded values.
template <typename T>
Error ReadValidated(const ConfinedRoot& root, std::string_view path, T* out) {
  PLUVO_TRY(catalogfiles::CheckPath(root, path, /*allow_missing=*/false));
  PLUVO_ASSIGN_OR_RETURN(std::string data, root.ReadFile(path, kMaxMetadataFileBytes));
  if (Error err = json::UnmarshalComplete(data, out, {.allow_unknown_fields = true})) {
    return Errorf("%w: %s: %s", domain::ErrInvalidCatalogData, path, err.Message());
  }
  return out->Validate();
}

// Appends the items of one directory of "assets" to items, or their faults to issues.
template <typename T>
Error LoadItems(const Context& ctx, const ConfinedRoot& root, const domain::CatalogScope& scope,
                std::string_view subdir, std::vector<T>* items, std::vector<Issue>* issues) {
  const std::string dir = "assets/" + std::string(subdir);
  if (Error err = catalogfiles::CheckPath(root, dir, /*allow_missing=*/false)) {
    // A catalog need not have every directory: a missing one means no items. Other errors at
    // directory level end the load, unlike faults in single files.
    if (IsNotExist(err)) return Error();
    return err;
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, root.ReadDir(dir));
  constexpr std::string_view kSuffix = ".json";
  for (const DirEntry& entry : entries) {
    if (ctx.Done()) return ctx.Err();
    const std::string& name = entry.name;
    // Dot files are passed over without an issue, so ".partial" leaves no trace in the snapshot.
    if (name.starts_with(".")) continue;
    const std::string path = dir + "/" + name;
    if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) {
      issues->push_back({path, "unexpected metadata filename"});
      continue;
    }
    T item;
    if (Error err = ReadValidated(root, path, &item)) {
      issues->push_back({path, err.Message()});
      continue;
    }
    // The file name without its suffix must equal the id inside: "a3.json" has 7 characters, less
    // 5 for ".json" leaves "a3". A file holding the id "other" under that name becomes a conflict
    // issue, as does one from another scope.
    if (item.id != name.substr(0, name.size() - kSuffix.size()) || !(item.scope == scope)) {
      issues->push_back({path, domain::ErrCatalogConflict.Message()});
      continue;
    }
    items->push_back(std::move(item));
  }
  return Error();
}

}  // namespace

Error Read(const ConfinedRoot& root, std::string_view path, domain::CatalogState* out) {
  return ReadValidated(root, path, out);
}
Error Read(const ConfinedRoot& root, std::string_view path, domain::CatalogRecord* out) {
  return ReadValidated(root, path, out);
}
Error Read(const ConfinedRoot& root, std::string_view path, domain::CatalogFolder* out) {
  return ReadValidated(root, path, out);
}
Error Read(const ConfinedRoot& root, std::string_view path, domain::CatalogLink* out) {
  return ReadValidated(root, path, out);
}
Error Read(const ConfinedRoot& root, std::string_view path, domain::CatalogOperation* out) {
  return ReadValidated(root, path, out);
}

Result<domain::CatalogState> State(const ConfinedRoot& root, const domain::CatalogScope& scope) {
  domain::CatalogState state;
  PLUVO_TRY(Read(root, kStateFileName, &state));
  if (!(state.scope == scope)) return domain::ErrCatalogConflict;
  return state;
}

Error Record(const ConfinedRoot& root, const domain::CatalogScope& scope, std::string_view id,
             domain::CatalogRecord* out) {
  // The id becomes part of a path below, so it is checked first; "a/b" would otherwise point into
  // a subdirectory.
  if (!domain::ValidCatalogID(id)) return domain::ErrInvalidCatalogData;
  const std::string path = "assets/records/" + std::string(id) + ".json";
  if (Error err = Read(root, path, out)) {
    if (IsNotExist(err)) return domain::ErrCatalogRecordNotFound;
    return err;
  }
  // A file can be valid in itself and still be stored under the wrong name or come from another
  // project.
  if (out->id != id || !(out->scope == scope)) return domain::ErrCatalogConflict;
  return Error();
}

Result<Snapshot> LoadSnapshot(const Context& ctx, const ConfinedRoot& root,
                              const domain::CatalogScope& scope) {
  Snapshot snap;
  PLUVO_ASSIGN_OR_RETURN(snap.state, State(root, scope));
  // The three loads append to one issue list, so issues of records come before those of folders,
  // and those of links come last.
  PLUVO_TRY(LoadItems(ctx, root, scope, "records", &snap.records, &snap.issues));
  PLUVO_TRY(LoadItems(ctx, root, scope, "folders", &snap.folders, &snap.issues));
  PLUVO_TRY(LoadItems(ctx, root, scope, "links", &snap.links, &snap.issues));
  return snap;
}

}  // namespace pluvo::service::assetcatalog::legacy::metadata
