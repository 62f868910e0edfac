// Entry copies and links: entries of other packs placed into a local pack as linked copies
// that follow their source, detached into plain user entries, or removed.
#include <set>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::promptpacks {

using repository::packs::PackCategoryModel;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using repository::packs::PackRepository;
using namespace internal;

namespace {

// Copies entries into a local pack as links, turns a link into an entry with its own content, and
// removes plain user entries. CopyEntries first cleans and checks the references, then does its
// lookups and row writes in one transaction, where a set of taken slugs and a set of linked
// sources are updated after each copy so that later references see earlier ones. A link lives in
// the metadata keys that CopyEntries sets; DetachEntry stores the resolved content without them.
// RemoveEntry refuses entries that are not plain user entries, so a linked copy can be detached
// first and then removed.
std::string TrimmedRef(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace

namespace internal {

// The first candidate has no number: "intro" gives "intro-copy", then "intro-copy-2", then
// "intro-copy-3". Keys in taken are "kind/slug", so a prompt and a skill may share a slug.
std::string NextCopySlug(std::string_view slug, std::string_view kind,
                         std::set<std::string>* taken) {
  const std::string base = TrimmedRef(slug);
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? base + "-copy" : Sprintf("%s-copy-%d", base, n);
    // The insert both tests and claims the slug, so the next call with the same set cannot return
    // it again.
    if (taken->insert(std::string(kind) + "/" + candidate).second) return candidate;
  }
}

// Makes sure the copied prompt's category exists in the target pack. Entries of other kinds and
// prompts without a category need nothing, and a category already there keeps its own label and
// order.
Error CopyPromptCategory(const PackRepository& tx, std::string_view target_pack_id,
                         std::string_view source_pack_id,
                         const std::vector<PackCategoryModel>& categories, const Entry& entry) {
  if (entry.kind != "prompt") return Error();
  const std::string id = MetadataText(entry.metadata, "category");
  if (id.empty()) return Error();
  Result<PackCategoryModel> existing = tx.GetCategory(target_pack_id, id);
  if (existing.ok()) return Error();
  // Not found is the expected case and leads to creation; other errors must stop the copy.
  if (!repository::IsRecordNotFound(existing.error())) return existing.error();
  PackCategoryModel category{.pack_id = std::string(target_pack_id),
                             .id = id,
                             .label = id,
                             .source = std::string(kSourceUser)};
  // A row from the source pack wins and ends the search. Until one turns up, the first row with
  // this id and a label other than the id is used. With b/style "B" before a/style "A" and source
  // pack a, the label becomes "B" and then "A"; if no row matches, the id itself stays as the
  // label.
  for (const PackCategoryModel& row : categories) {
    if (row.id != id) continue;
    if (row.pack_id == source_pack_id) {
      category.label = row.label;
      category.order = row.order;
      break;
    }
    if (category.label == id) {
      category.label = row.label;
      category.order = row.order;
    }
  }
  return tx.UpsertCategory(category);
}

}  // namespace internal

// Malformed references are refused before the transaction starts. Inside it, the first failing
// reference returns its error and rolls back the rows written for earlier ones.
Result<std::vector<Entry>> PromptPackService::CopyEntries(
    const Context& ctx, std::string_view target_pack_id,
    const std::vector<EntryReference>& references) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string target = TrimmedRef(target_pack_id);
  if (references.empty() || references.size() > kMaxCopyReferences) {
    return Errorf("%w: between 1 and %d entries are required", ErrInvalidPack(),
                  kMaxCopyReferences);
  }
  std::vector<EntryReference> wanted;
  std::set<std::string> keys;
  for (const EntryReference& given : references) {
    EntryReference r{
        .pack_id = TrimmedRef(given.pack_id), .kind = given.kind, .slug = TrimmedRef(given.slug)};
    if (r.pack_id.empty() || r.slug.empty()) {
      return Errorf("%w: source pack id and slug are required", ErrInvalidPack());
    }
    PLUVO_TRY(CheckEntryKind(r.kind));
    if (r.pack_id == target) {
      return Errorf("%w: source entry already belongs to target pack", ErrInvalidPack());
    }
    // Duplicates are dropped after trimming, so " a "/" intro " and "a"/"intro" yield one copy,
    // and the first occurrence sets the order in which slugs are given out.
    if (keys.insert(r.pack_id + "/" + r.kind + "/" + r.slug).second) wanted.push_back(r);
  }

  std::set<std::string> created;
  PLUVO_TRY(repository_->WithTransaction(ctx, [&](PackRepository& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(tx, target));
    if (NormalizePackSource(pack.source) != kSourceLocal) {
      return Errorf("%w: only local authoring packs accept copied entries", ErrPackReadOnly());
    }
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, tx.ListEntries());
    // Slugs are collected from the rows of every pack, but linked sources from the target pack
    // alone, since another pack may link the same source.
    std::set<std::string> taken, already_linked;
    for (const PackEntryModel& row : rows) {
      taken.insert(row.kind + "/" + row.slug);
      if (row.pack_id != pack.id) continue;
      const Entry e = EntryFromModel(row);
      if (e.linked) already_linked.insert(e.reference_entry_id);
    }
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackCategoryModel> categories, tx.ListCategories());
    for (const EntryReference& r : wanted) {
      // Checked before the entry so that an unknown pack is reported as such and not as a missing
      // entry.
      PLUVO_TRY(LookupPack(tx, r.pack_id).error());
      const Error missing = Errorf("%w: %s/%s/%s", ErrEntryNotFound(), r.pack_id, r.kind, r.slug);
      Result<PackEntryModel> row = tx.GetEntryByPackKindSlug(r.pack_id, r.kind, r.slug);
      if (!row.ok()) return repository::IsRecordNotFound(row.error()) ? missing : row.error();
      const Entry source = EntryFromModel(*row);
      // A hidden entry gets the same answer as an absent one, so the caller cannot tell them
      // apart.
      if (IsHidden(source.metadata)) return missing;
      if (already_linked.count(source.id) > 0) {
        return Errorf("%w: source entry is already in target pack", ErrEntryExists());
      }
      // The source may itself be a link, so the resources are taken from the owner of the resolved
      // entry, which need not be the source's pack.
      const Entry resolved = ResolveLinkedEntryModel(rows, *row);
      PLUVO_TRY(CopyEntryResources(ResourceOwner(rows, resolved), pack.id, resolved));

      Entry copy{
          .pack_id = pack.id,
          .release_id = pack.release_id,
          .kind = source.kind,
          .name = source.name,
          .title = source.title,
          .description = source.description,
          .body = source.body,
          .metadata = source.metadata.is_object() ? source.metadata : nlohmann::json::object(),
          .source = std::string(kSourceUser)};
      std::tie(copy.source_package_id, copy.source_release_id) = ContentProvenance(source);
      copy.slug = NextCopySlug(source.slug, source.kind, &taken);
      copy.id = archive::EntryID(pack.id, copy.kind, copy.slug);
      // Set after the source's metadata was copied in, so if the source is itself a link, its keys
      // are replaced and the copy points at the source, not at the source's own origin.
      copy.metadata["copied_from"] = source.id;
      copy.metadata["copied_from_pack"] = source.pack_id;
      copy.metadata["linked"] = true;
      // A skill's name follows its slug: copying "writer" gives the name "writer-copy". Prompts
      // keep the source's name.
      if (copy.kind == "skill") copy.name = copy.slug;
      PLUVO_TRY(ValidateEntryForWrite(copy));
      PLUVO_TRY(ValidateEntrySlug(copy.kind, copy.slug));
      PLUVO_TRY(CopyPromptCategory(tx, pack.id, source.pack_id, categories, copy));
      PLUVO_TRY(tx.UpsertEntry(EntryModelFromEntry(copy)));
      // Recorded at once so that a later reference in this request is checked against it as well.
      already_linked.insert(source.id);
      created.insert(copy.id);
    }
    return Error();
  }));
  // Read back after the commit, so the caller gets the entries as the pack's contents present
  // them, narrowed to the ids created here.
  PLUVO_ASSIGN_OR_RETURN(PackContents contents, GetPackContents(ctx, target));
  std::vector<Entry> out;
  for (Entry& e : contents.entries) {
    if (created.count(e.id) > 0) out.push_back(std::move(e));
  }
  SortEntries(&out);
  return out;
}

// Stores the content the link currently resolves to in the entry's own row, so later changes to
// the source no longer reach it. The id and slug stay the same.
Result<Entry> PromptPackService::DetachEntry(const Context& ctx, std::string_view pack_id,
                                             std::string_view entry_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedRef(entry_id);
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(*repository_, TrimmedRef(pack_id)));
  if (NormalizePackSource(pack.source) != kSourceLocal) {
    return Errorf("%w: only local authoring packs can detach entries", ErrPackReadOnly());
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntries());
  const PackEntryModel* row = nullptr;
  for (const PackEntryModel& r : rows) {
    // Both the id and the pack must match, so an entry of another pack is reported as not found.
    // The pointer refers into rows, which must stay unchanged while it is in use.
    if (r.id == id && r.pack_id == pack.id) row = &r;
  }
  if (row == nullptr) return Errorf("%w: %s", ErrEntryNotFound(), ClipForMessage(id));
  const Entry resolved = ResolveLinkedEntryModel(rows, *row);
  // An entry that is not linked is returned without a write, so detaching twice does no harm.
  if (!resolved.linked) return resolved;
  // Done while resolved still describes the link; the copy made below has its reference fields
  // cleared.
  PLUVO_TRY(CopyEntryResources(ResourceOwner(rows, resolved), pack.id, resolved));
  Entry detached = resolved;
  detached.metadata = WithoutLinkKeys(resolved.metadata);
  detached.linked = false;
  detached.reference_entry_id.clear();
  detached.reference_pack_id.clear();
  detached.reference_slug.clear();
  detached.reference_source.clear();
  detached.reference_editable = false;
  detached.reference_missing = false;
  detached.source = std::string(kSourceUser);
  detached.overridden_from.clear();
  const PackEntryModel stored = EntryModelFromEntry(detached);
  PLUVO_TRY(repository_->UpsertEntry(stored));
  return EntryFromModel(stored);
}

// The pack must accept changes, and the entry must belong to it and be a plain user entry. Pack
// entries and user entries that override one are refused as read-only.
Error PromptPackService::RemoveEntry(const Context& ctx, std::string_view pack_id,
                                     std::string_view entry_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedRef(entry_id);
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(*repository_, TrimmedRef(pack_id)));
  PLUVO_TRY(RejectReadonlyPackMutation(pack));
  Result<PackEntryModel> row = repository_->GetEntry(id);
  if (!row.ok() && !repository::IsRecordNotFound(row.error())) return row.error();
  // An entry of another pack is answered like a missing one, without confirming that it exists.
  if (!row.ok() || row->pack_id != pack.id)
    return Errorf("%w: %s", ErrEntryNotFound(), ClipForMessage(id));
  if (!IsPlainUserEntry(EntryFromModel(*row))) return Errorf("%w: %s", ErrPackReadOnly(), id);
  return repository_->DeleteEntry(id);
}

}  // namespace pluvo::service::promptpacks
