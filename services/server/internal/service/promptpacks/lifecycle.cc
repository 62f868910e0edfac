// Pack lifecycle: local packs created and forked, imported releases promoted back to local
// packs, packs renamed, enabled, disabled, reset and uninstalled.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/temp_names.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::promptpacks {

using repository::packs::PackCategoryModel;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using repository::packs::PackRepository;
using namespace internal;

namespace {

// Both limits are compared with std::string::size(), so they count bytes, not characters. A name
// of 80 two-byte UTF-8 letters is exactly 160 and passes; 81 of them are rejected.
constexpr size_t kMaxPackNameBytes = 160;
constexpr size_t kMaxPackVersionBytes = 64;
constexpr std::string_view kDefaultPackVersion = "1.0.0";

std::string TrimmedField(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Trims first, so a version of only spaces counts as missing: "  " gives "1.0.0" and " 2.1 " gives
// "2.1". The result is never empty, which is why callers only check its length.
std::string VersionOrDefault(std::string_view version) {
  std::string v = TrimmedField(version);
  return v.empty() ? std::string(kDefaultPackVersion) : v;
}

}  // namespace

// Creates an empty pack under an id the caller chooses. New packs are local and enabled, whatever
// source or enabled state the input carries.
Result<Pack> PromptPackService::CreatePack(const Context& ctx, const Pack& input) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedField(input.id), name = TrimmedField(input.name),
                    version = VersionOrDefault(input.version);
  if (!MatchesPackIDPattern(id) || name.empty() || name.size() > kMaxPackNameBytes ||
      version.size() > kMaxPackVersionBytes) {
    return Errorf("%w: local pack id, name, or version is invalid", ErrInvalidPack());
  }
  if (id == "builtin") return Errorf("%w: retired pack id is reserved", ErrInvalidPack());
  // Here "not found" is the good outcome. The lookup has to come first because an upsert would
  // overwrite an existing pack with this id. Any other lookup error is passed on, since it doesn't
  // prove that the id is free.
  Result<PackModel> existing = repository_->GetPack(id);
  if (existing.ok()) return Errorf("%w: %s", ErrPackExists(), id);
  if (!repository::IsRecordNotFound(existing.error())) return existing.error();
  PLUVO_TRY(repository_->UpsertPack(PackModel{.id = id,
                                              .name = name,
                                              .version = version,
                                              .author = TrimmedField(input.author),
                                              .description = TrimmedField(input.description),
                                              .source = std::string(kSourceLocal),
                                              .enabled = true}));
  return GetPack(ctx, id);
}

Result<Pack> PromptPackService::ForkPack(const Context& ctx, std::string_view source_pack_id,
                                         const ForkPackInput& input) const {
  return Fork(ctx, source_pack_id, input);
}

Result<Pack> PromptPackService::ForkPublicationPack(const Context& ctx,
                                                    std::string_view source_pack_id,
                                                    const ForkPackInput& input) const {
  return Fork(ctx, source_pack_id, input);
}

// Shared by both public fork calls. Copies a pack's categories and its resolved entries into a new
// local pack with a generated id. Author comes from the source, while name, version and
// description come from the input; a blank version becomes the default rather than the source's
// version.
Result<Pack> PromptPackService::Fork(const Context& ctx, std::string_view source_pack_id,
                                     const ForkPackInput& input) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string source_id = TrimmedField(source_pack_id), name = TrimmedField(input.name),
                    version = VersionOrDefault(input.version),
                    description = TrimmedField(input.description);
  if (source_id.empty()) return Errorf("%w: source pack id is required", ErrInvalidPack());
  if (name.empty() || name.size() > kMaxPackNameBytes || version.size() > kMaxPackVersionBytes) {
    return Errorf("%w: local pack name or version is invalid", ErrInvalidPack());
  }
  Result<std::string> random = crypto::RandomHex(16);
  if (!random.ok()) return Errorf("generating local pack id: %w", random.error());
  const std::string new_id = "local." + *random;
  // All rows of the copy are written in one transaction, so an error returned from this lambda
  // doesn't leave a pack with only some of its entries.
  PLUVO_TRY(repository_->WithTransaction(ctx, [&](PackRepository& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(PackModel source, LookupPack(tx, source_id));
    Result<PackModel> taken = tx.GetPack(new_id);
    if (taken.ok()) return Errorf("%w: %s", ErrPackExists(), new_id);
    if (!repository::IsRecordNotFound(taken.error())) return taken.error();
    PLUVO_TRY(tx.UpsertPack(PackModel{.id = new_id,
                                      .name = name,
                                      .version = version,
                                      .author = source.author,
                                      .description = description,
                                      .source = std::string(kSourceLocal),
                                      .enabled = true}));
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackCategoryModel> categories,
                           tx.ListCategoriesByPack(source.id));
    for (const PackCategoryModel& c : categories) {
      // Category ids stay the same because rows are keyed together with the new pack id. Only the
      // owner and the source change.
      PLUVO_TRY(tx.UpsertCategory(PackCategoryModel{.pack_id = new_id,
                                                    .id = c.id,
                                                    .label = c.label,
                                                    .order = c.order,
                                                    .source = std::string(kSourceUser)}));
    }
    // Reads entries of all packs, not just the source, because both ResolvePackEntryModels and
    // ResourceOwner take the full row set to work out what the source pack contains and whose
    // resources an entry uses.
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, tx.ListEntries());
    const std::vector<Entry> resolved = ResolvePackEntryModels(rows, source.id);
    // Maps old ids to new ones, for the pack itself and for its entries. It must be complete
    // before the copy loop starts, because an entry may refer to one that comes later in the list;
    // filling it during the copy would leave such references pointing at the source pack.
    std::map<std::string, std::string> ids{{source.id, new_id}};
    for (const Entry& e : resolved) ids[e.id] = archive::EntryID(new_id, e.kind, e.slug);
    for (const Entry& e : resolved) {
      PLUVO_TRY(CopyEntryResources(ResourceOwner(rows, e), new_id, e));
      Entry copy;
      // Keeps a record of which package and release the content came from, since the copy's own
      // ids no longer show it.
      std::tie(copy.source_package_id, copy.source_release_id) = ContentProvenance(e);
      copy.id = ids[e.id];
      copy.pack_id = new_id;
      copy.kind = e.kind;
      copy.slug = e.slug;
      copy.name = e.name;
      copy.title = e.title;
      copy.description = e.description;
      copy.body = e.body;
      copy.source = std::string(kSourceUser);
      // Link keys are dropped first, then the remaining metadata has its references to the source
      // pack and its entries switched to the copies.
      copy.metadata = RewritePackReferences(WithoutLinkKeys(e.metadata), ids);
      // A flow's body is JSON that can name other entries, so it is parsed and rewritten with the
      // same id map. Bodies of other kinds are copied unchanged.
      if (e.kind == "flow") {
        nlohmann::json body;
        try {
          body = nlohmann::json::parse(e.body);
        } catch (const nlohmann::json::exception& err) {
          // Turns the parser's exception into an Error, so one malformed flow body ends the whole
          // fork through the normal failure path.
          return Error(err.what());
        }
        copy.body = EncodeCompactJSON(RewritePackReferences(std::move(body), ids));
      }
      PLUVO_TRY(tx.UpsertEntry(EntryModelFromEntry(copy)));
    }
    return Error();
  }));
  return GetPack(ctx, new_id);
}

// Turns an imported release into an editable local pack in place, keeping its id. Pack, entries
// and categories change in one transaction, so they can't disagree about who owns the content.
Result<Pack> PromptPackService::PromoteImportedPackToLocal(const Context& ctx,
                                                           std::string_view pack_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedField(pack_id);
  if (id.empty()) return Errorf("%w: pack id is required", ErrInvalidPack());
  PLUVO_TRY(repository_->WithTransaction(ctx, [&](PackRepository& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(PackModel row, LookupPack(tx, id));
    if (strings::TrimSpace(row.release_id).empty()) {
      return Errorf("%w: only formal releases can recover an authoring draft", ErrPackReadOnly());
    }
    const std::string source = NormalizePackSource(row.source);
    // Promoting twice is harmless. The first run leaves the pack's release_id set, so a second run
    // passes the check above, stops here without writing and returns the pack.
    if (source == kSourceLocal) return Error();
    if (source != kSourceImported) {
      return Errorf("%w: only imported formal releases can recover an authoring draft",
                    ErrPackReadOnly());
    }
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> entries, tx.ListEntriesByPack(id));
    for (PackEntryModel& e : entries) {
      nlohmann::json metadata = MetadataFromJSON(e.metadata);
      // Hidden entries are deleted rather than converted, so they don't reappear as visible
      // content in the local pack.
      if (IsHidden(metadata)) {
        PLUVO_TRY(tx.DeleteEntry(e.id));
        continue;
      }
      // A visible entry may still carry the key, for example set to false. The object check is
      // needed because erasing by key throws on other JSON types.
      if (metadata.is_object()) metadata.erase("hidden");
      e.metadata = MustJSON(metadata);
      e.source = std::string(kSourceUser);
      // A user source with a blank overridden_from is what ResetPack recognises as the user's own
      // entry, so promoted entries fall into that group.
      e.overridden_from.clear();
      e.release_id.clear();
      PLUVO_TRY(tx.UpsertEntry(e));
    }
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackCategoryModel> categories, tx.ListCategoriesByPack(id));
    for (PackCategoryModel& c : categories) {
      c.source = std::string(kSourceUser);
      c.builtin = false;
      PLUVO_TRY(tx.UpsertCategory(c));
    }
    row.source = std::string(kSourceLocal);
    // With a blank origin, Uninstall no longer looks for a pack file for this row, and
    // SweepPackDebris no longer counts the row as using one.
    row.origin.clear();
    return tx.UpsertPack(row);
  }));
  return GetPack(ctx, id);
}

Result<Pack> PromptPackService::UpdatePackMetadata(const Context& ctx, std::string_view pack_id,
                                                   const UpdatePackMetadataInput& input) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedField(pack_id), name = TrimmedField(input.name);
  if (id.empty() || name.empty() || name.size() > kMaxPackNameBytes) {
    return Errorf("%w: local pack id or name is invalid", ErrInvalidPack());
  }
  // The upsert below writes a whole row, so the stored one is loaded first and only the edited
  // fields are replaced. A blank description is accepted and clears the old one.
  PLUVO_ASSIGN_OR_RETURN(PackModel row, LookupPack(*repository_, id));
  PLUVO_TRY(RejectReadonlyPackMutation(row));
  row.name = name;
  row.description = TrimmedField(input.description);
  row.updated_at = Time();  // written as now
  PLUVO_TRY(repository_->UpsertPack(row));
  return GetPack(ctx, id);
}

Result<Pack> PromptPackService::SetEnabled(const Context& ctx, std::string_view pack_id,
                                           bool enabled) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(PackModel row, LookupPack(*repository_, pack_id));
  PLUVO_TRY(repository_->SetPackEnabled(row.id, enabled));
  // Read again so that the returned pack shows what the repository stored, not the copy loaded
  // before the change.
  PLUVO_ASSIGN_OR_RETURN(row, LookupPack(*repository_, row.id));
  return PackFromModel(row);
}

Error PromptPackService::Uninstall(const Context& ctx, std::string_view pack_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(PackModel row, LookupPack(*repository_, pack_id));
  PLUVO_TRY(repository_->DeletePack(row.id));
  // The row is gone, so its files are no one's; a failure here leaves debris for the
  // start-up sweep rather than failing an uninstall that already happened.
  if (pack_files_dir_.empty()) return Error();
  const std::string origin = std::string(strings::TrimSpace(row.origin));
  // Only a .qvpack file directly inside the pack directory may be deleted. With /data/packs as the
  // directory, /data/packs/a.qvpack qualifies, while /home/u/a.qvpack is left alone.
  if (!origin.empty() && filepath::Dir(origin) == filepath::Clean(pack_files_dir_) &&
      strings::HasSuffix(origin, ".qvpack")) {
    Result<std::vector<PackModel>> rest = repository_->ListPacks();
    // Several packs can share one file. This pack's row is already deleted, so any match is
    // another pack. If the list can't be read, the file counts as shared and stays.
    const bool shared = !rest.ok() || std::any_of(rest->begin(), rest->end(), [&](const auto& p) {
      return strings::TrimSpace(p.origin) == origin;
    });
    if (!shared) ::unlink(origin.c_str());
  }
  std::error_code ec;
  // Resource directories are named by the hash of the pack id, so characters in the id never
  // become part of the path. SweepPackDebris relies on the same naming.
  std::filesystem::remove_all(
      filepath::Join(pack_files_dir_, "resources", crypto::Sha256Hex(row.id)), ec);
  return Error();
}

// Deletes leftover files that no pack row accounts for and returns how many paths were removed; a
// directory counts as one, however much it held. Rows are read before the disk is scanned, so a
// file added by a later install has no match here and is spared by the cutoff alone.
Result<int> PromptPackService::SweepPackDebris(const Context& ctx, Time cutoff) const {
  PLUVO_TRY(EnsureReady(ctx));
  if (pack_files_dir_.empty()) return 0;
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackModel> rows, repository_->ListPacks());
  std::set<std::string> origins, owners;
  for (const PackModel& row : rows) {
    origins.insert(std::string(strings::TrimSpace(row.origin)));
    owners.insert(crypto::Sha256Hex(row.id));
  }
  // Only what changed before this process started: another process on the same directory
  // may be installing right now.
  auto old_enough = [&](const std::filesystem::directory_entry& item) {
    struct stat st;
    // An item whose age can't be read is treated as new and kept. lstat judges a symlink by its
    // own time, not its target's.
    if (::lstat(item.path().c_str(), &st) != 0) return false;
    // Seconds are widened to 64 bits before multiplying, so the nanosecond total can't overflow a
    // narrower time_t. 2 s and 5 ns give 2000000005.
    const Time changed = Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                            st.st_mtim.tv_nsec);
    return changed.Before(cutoff);
  };
  int removed = 0;
  auto remove = [&](const std::filesystem::path& path) {
    std::error_code ec;
    // On failure remove_all returns the largest unsigned value, which is also above zero, so the
    // error code has to be checked as well.
    if (std::filesystem::remove_all(path, ec) > 0 && !ec) ++removed;
  };
  const std::string dir = filepath::Clean(pack_files_dir_);
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = item.path().filename().string();
    // Uploads are staged as ".upload-…", stored pack files written atomically.
    const bool staging = strings::HasPrefix(name, ".upload-") || IsAtomicWriteTempName(name);
    // The comparison is on the full path text, so a stored origin protects its file only when it
    // is spelled as the cleaned directory plus the file name.
    const bool orphan = item.is_regular_file(ec) && strings::HasSuffix(name, ".qvpack") &&
                        origins.count(item.path().string()) == 0;
    if ((staging || orphan) && old_enough(item)) remove(item.path());
  }
  const std::filesystem::path resources = std::filesystem::path(dir) / "resources";
  for (const auto& owner : std::filesystem::directory_iterator(resources, ec)) {
    // is_directory follows symlinks, so links are excluded separately; otherwise the scan could
    // delete files outside the resources tree.
    if (!owner.is_directory(ec) || owner.is_symlink(ec)) continue;
    // A directory without a pack row goes as a whole, or waits for a later sweep if it is too
    // recent. In a directory that still has its pack, only stale staged uploads are removed.
    if (owners.count(owner.path().filename().string()) == 0) {
      if (old_enough(owner)) remove(owner.path());
      continue;
    }
    for (const auto& item : std::filesystem::directory_iterator(owner.path(), ec)) {
      if (strings::HasPrefix(item.path().filename().string(), ".upload-") && old_enough(item)) {
        remove(item.path());
      }
    }
  }
  return removed;
}

// Puts a pack's content back to what its bundle holds, while keeping entries the user added.
Result<Pack> PromptPackService::ResetPack(const Context& ctx, std::string_view pack_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(PackModel row, LookupPack(*repository_, pack_id));
  PLUVO_TRY(RejectReadonlyPackMutation(row));
  // The bundle is loaded and its id checked before anything is deleted, so an unreadable or
  // mismatched bundle leaves the installed rows untouched.
  PLUVO_ASSIGN_OR_RETURN(archive::Bundle bundle, BundleForInstalledPack(ctx, row));
  if (strings::TrimSpace(bundle.manifest.id) != row.id) {
    return Errorf("%w: pack id mismatch", ErrInvalidPack());
  }
  PLUVO_TRY(repository_->WithTransaction(ctx, [&](PackRepository& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, tx.ListEntriesByPack(row.id));
    std::set<std::string> own;
    for (const PackEntryModel& e : rows) {
      // Collects the user's own entries before the deletes run. A user entry with overridden_from
      // set is not included, so the bundle's version can replace it.
      if (NormalizeEntrySource(e.source) == kSourceUser &&
          strings::TrimSpace(e.overridden_from).empty()) {
        own.insert(e.id);
      }
    }
    PLUVO_TRY(tx.DeleteResettableEntriesByPack(row.id));
    PLUVO_TRY(tx.DeletePackOwnedCategoriesByPack(row.id));
    for (const archive::Category& c : bundle.categories) {
      PLUVO_TRY(tx.UpsertCategory(PackCategoryModel{.pack_id = row.id,
                                                    .id = c.id,
                                                    .label = c.label,
                                                    .order = c.order,
                                                    .source = std::string(kSourcePack)}));
    }
    for (const archive::Entry& e : bundle.entries) {
      // If the bundle has an entry with the same id as one of the user's own, the user's wins; the
      // upsert would otherwise overwrite it.
      if (own.count(e.id) > 0) continue;
      PLUVO_TRY(tx.UpsertEntry(EntryModelFromPackEntry(kSourcePack, e)));
    }
    return Error();
  }));
  PLUVO_ASSIGN_OR_RETURN(row, LookupPack(*repository_, row.id));
  return PackFromModel(row);
}

}  // namespace pluvo::service::promptpacks
