// Pack entries: one prompt, skill or flow of a local pack saved, created, reset, hidden or
// deleted, by kind and slug across the enabled packs or by pack and entry id.
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::promptpacks {

using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using namespace internal;

namespace {

// Returns an owned string, so the result may outlive the view that was passed in.
std::string TrimmedValue(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// The pack row of an entry that is about to change: the pack must be local.
Result<PackModel> WritablePack(const repository::packs::PackRepository& repo,
                               std::string_view pack_id) {
  // The lookup comes first, so an unknown id is reported as such and not as a read-only pack.
  // Callers that need only the check take error() and drop the row.
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(repo, pack_id));
  PLUVO_TRY(RejectReadonlyPackMutation(pack));
  return pack;
}

// Kind and slug must match exactly. The caller supplies the error for a missing entry, because one
// names the entry by kind and slug and the other by id.
Result<archive::Entry> BundleEntry(const archive::Bundle& bundle, std::string_view kind,
                                   std::string_view slug, const Error& missing) {
  for (const archive::Entry& e : bundle.entries) {
    if (e.kind == kind && e.slug == slug) return e;
  }
  return missing;
}

// The bundle entry written back as the pack's own content, under the given identity.
PackEntryModel ResetRow(const PackModel& pack, const archive::Entry& from, const Entry& identity) {
  // Works on a copy and replaces its identity, so that the upsert lands on the row the caller
  // means while the text still comes from the bundle.
  archive::Entry e = from;
  e.id = identity.id;
  e.pack_id = identity.pack_id;
  e.kind = identity.kind;
  e.slug = identity.slug;
  PackEntryModel row = EntryModelFromPackEntry(kSourcePack, e);
  row.release_id = pack.release_id;
  const std::string id = TrimmedValue(pack.id), release = TrimmedValue(pack.release_id);
  // The provenance pair is set only when both parts are present, so a pack without a release does
  // not leave half a pair. Pack "mine" at release "r3" gives "mine" and "r3".
  if (!id.empty() && !release.empty()) {
    row.source_package_id = id;
    row.source_release_id = release;
  }
  return row;
}

}  // namespace

namespace internal {

// Tells the user's own entries from pack content. A user row whose overridden_from is set, such as
// an edited pack entry, is not plain: it cannot be deleted, but it can be reset. Delete, reset and
// hide all branch on this.
bool IsPlainUserEntry(const Entry& entry) {
  return NormalizeEntrySource(entry.source) == kSourceUser &&
         strings::TrimSpace(entry.overridden_from).empty();
}

// An empty Error means the slug is valid. Trimming happens only for the check, so callers must
// store a trimmed slug themselves. Any kind other than "skill" follows the prompt rule, so a bad
// flow slug is also reported as a prompt slug.
Error ValidateEntrySlug(std::string_view kind, std::string_view slug) {
  const std::string_view s = strings::TrimSpace(slug);
  if (kind == "skill") {
    if (!archive::IsSafeSkillName(s)) return Errorf("%w: skill slug is invalid", ErrInvalidPack());
    return Error();
  }
  // The archive's slug rule too, so that every stored pack can still be exported.
  if (!MatchesPackIDPattern(s) || !archive::ValidSlug(s)) {
    return Errorf("%w: prompt slug is invalid", ErrInvalidPack());
  }
  return Error();
}

}  // namespace internal

// An Error tests true when it holds a failure, hence the negation.
bool ValidPromptSlug(std::string_view slug) { return !internal::ValidateEntrySlug("prompt", slug); }

// Replaces the content of the entry that kind and slug resolve to. Names, body and metadata come
// from the caller as a whole, where SavePackEntry merges metadata, while identity and provenance
// stay those of the stored entry.
Result<Entry> PromptPackService::SaveEntry(const Context& ctx, std::string_view kind,
                                           std::string_view slug, Entry entry) const {
  PLUVO_TRY(CheckEntryKind(kind));
  PLUVO_TRY(EnsureReady(ctx));
  // This lookup also decides which pack is written. If the entry it finds belongs to a pack that
  // is not local, the save is refused, even when a local pack holds the same slug.
  PLUVO_ASSIGN_OR_RETURN(Entry existing, GetEntry(ctx, kind, slug));
  PLUVO_TRY(WritablePack(*repository_, existing.pack_id).error());
  entry.kind = std::string(kind);
  entry.slug = TrimmedValue(slug);
  PLUVO_TRY(ValidateEntryForWrite(entry));
  // Keeping the stored id makes the upsert replace that row instead of adding a second one.
  entry.id = existing.id;
  entry.pack_id = existing.pack_id;
  entry.release_id = existing.release_id;
  entry.source_package_id = existing.source_package_id;
  entry.source_release_id = existing.source_release_id;
  entry.source = std::string(kSourceUser);
  // The first edit of a pack entry records its own id as the override, and later edits keep that
  // mark because the entry is no longer plain. The user's own entries stay unmarked.
  entry.overridden_from = IsPlainUserEntry(existing) ? "" : existing.id;
  // Takes the entry by pointer and may rewrite it, so it has to run before the row is built from
  // the entry.
  PLUVO_TRY(ValidateFlowEntryWrite(ctx, &entry));
  PLUVO_TRY(repository_->UpsertEntry(EntryModelFromEntry(entry)));
  // Read back so that the caller gets the stored form: a body saved as "Saved" returns as
  // "Saved\n".
  return GetEntry(ctx, kind, slug);
}

Result<Entry> PromptPackService::SavePackEntry(const Context& ctx, std::string_view pack_id,
                                               std::string_view entry_id, std::string_view name,
                                               std::string_view description, std::string_view body,
                                               const nlohmann::json& metadata) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, WritablePack(*repository_, TrimmedValue(pack_id)));
  PLUVO_ASSIGN_OR_RETURN(Entry existing, GetPackEntry(pack.id, entry_id));
  if (existing.linked) {
    return Errorf("%w: linked entries must be detached or edited at their source",
                  ErrPackReadOnly());
  }
  // Starting from the stored entry keeps everything the caller cannot pass, such as ids, release
  // and slug.
  Entry entry = existing;
  entry.body = std::string(body);
  entry.source = std::string(kSourceUser);
  // For prompts the given name serves as title too and the description argument is ignored. Skills
  // and flows keep their name, and only title and description change.
  if (entry.kind == "prompt") {
    entry.name = TrimmedValue(name);
    entry.title = entry.name;
  } else {
    entry.title = TrimmedValue(name);
    entry.description = TrimmedValue(description);
  }
  // Setting a key on JSON that is neither an object nor null throws, so other values are replaced
  // by an empty object first.
  if (!entry.metadata.is_object()) entry.metadata = nlohmann::json::object();
  if (metadata.is_object()) {
    // Given keys overwrite stored ones and the rest stay, so a key cannot be removed this way.
    // Metadata that is not an object, such as null, changes nothing.
    for (const auto& [key, value] : metadata.items()) {
      // These keys describe a link to another entry. Skipping them keeps an ordinary save from
      // turning the entry into a link or changing where it points.
      if (key == "linked" || key == "copied_from" || key == "copied_from_pack") continue;
      entry.metadata[key] = value;
    }
  }
  if (IsPlainUserEntry(existing)) {
    entry.overridden_from.clear();
  } else if (strings::TrimSpace(existing.overridden_from).empty()) {
    entry.overridden_from = existing.id;
  }
  // The draft check accepts an empty body, which the check used by SaveEntry refuses.
  PLUVO_TRY(ValidateDraftEntryForWrite(entry));
  PLUVO_TRY(ValidateFlowEntryWrite(ctx, &entry));
  PLUVO_TRY(repository_->UpsertEntry(EntryModelFromEntry(entry)));
  return GetPackEntry(existing.pack_id, existing.id);
}

Result<Entry> PromptPackService::CreateEntry(const Context& ctx, std::string_view kind,
                                             Entry entry) const {
  PLUVO_TRY(CheckEntryKind(kind));
  PLUVO_TRY(EnsureReady(ctx));
  entry.kind = std::string(kind);
  entry.slug = TrimmedValue(entry.slug);
  PLUVO_TRY(ValidateEntryForWrite(entry));
  PLUVO_TRY(ValidateEntrySlug(kind, entry.slug));
  // The slug must be free in every enabled pack, not just the target. The lookup passes over
  // hidden rows, so a slug held only by one counts as free, and the upsert replaces that row
  // because the id is the same.
  Result<Entry> visible = GetEntry(ctx, kind, entry.slug);
  if (visible.ok()) {
    return Errorf("%w: %s/%s", ErrEntryExists(), std::string(kind), entry.slug);
  }
  // Only "not found" means the slug is free. Another failure says nothing about that and is
  // returned as it is.
  if (!Is(visible.error(), ErrEntryNotFound())) return visible.error();
  const std::string pack_id = TrimmedValue(entry.pack_id);
  if (pack_id.empty()) return Errorf("%w: local pack id is required", ErrInvalidPack());
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, WritablePack(*repository_, pack_id));
  entry.pack_id = pack.id;
  entry.release_id = pack.release_id;
  // A new user entry has no source package, so provenance sent by the caller is dropped.
  entry.source_package_id.clear();
  entry.source_release_id.clear();
  // The id follows from pack, kind and slug: "mine", "prompt" and "own" give "mine/prompt/own".
  entry.id = archive::EntryID(pack.id, kind, entry.slug);
  entry.source = std::string(kSourceUser);
  PLUVO_TRY(ValidateFlowEntryWrite(ctx, &entry));
  PLUVO_TRY(repository_->UpsertEntry(EntryModelFromEntry(entry)));
  return GetEntry(ctx, kind, entry.slug);
}

Result<Entry> PromptPackService::ResetEntry(const Context& ctx, std::string_view kind,
                                            std::string_view slug) const {
  PLUVO_TRY(CheckEntryKind(kind));
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(Entry existing, GetEntry(ctx, kind, slug));
  const std::string s = TrimmedValue(slug);
  // A plain user entry has no pack version to go back to, so a reset is refused before the bundle
  // is loaded.
  if (IsPlainUserEntry(existing)) {
    return Errorf("%w: %s/%s", ErrPackReadOnly(), std::string(kind), s);
  }
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, WritablePack(*repository_, existing.pack_id));
  PLUVO_ASSIGN_OR_RETURN(archive::Bundle bundle, BundleForInstalledPack(ctx, pack));
  PLUVO_ASSIGN_OR_RETURN(
      archive::Entry from,
      BundleEntry(bundle, kind, s, Errorf("%w: %s/%s", ErrEntryNotFound(), std::string(kind), s)));
  // The identity is the bundle's own here, while ResetPackEntry keeps that of the stored row.
  Entry identity{.id = from.id, .pack_id = from.pack_id, .kind = from.kind, .slug = from.slug};
  PLUVO_TRY(repository_->UpsertEntry(ResetRow(pack, from, identity)));
  return GetEntry(ctx, kind, slug);
}

Result<Entry> PromptPackService::ResetPackEntry(const Context& ctx, std::string_view pack_id,
                                                std::string_view entry_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, WritablePack(*repository_, TrimmedValue(pack_id)));
  PLUVO_ASSIGN_OR_RETURN(Entry existing, GetPackEntry(pack.id, entry_id));
  // Tested before the plain check, so a linked entry gets the message about links.
  if (existing.linked) {
    return Errorf("%w: linked entries cannot be reset directly", ErrPackReadOnly());
  }
  if (IsPlainUserEntry(existing)) return Errorf("%w: %s", ErrPackReadOnly(), existing.id);
  PLUVO_ASSIGN_OR_RETURN(archive::Bundle bundle, BundleForInstalledPack(ctx, pack));
  PLUVO_ASSIGN_OR_RETURN(archive::Entry from,
                         BundleEntry(bundle, existing.kind, existing.slug,
                                     Errorf("%w: %s", ErrEntryNotFound(), existing.id)));
  PLUVO_TRY(repository_->UpsertEntry(ResetRow(pack, from, existing)));
  return GetPackEntry(existing.pack_id, existing.id);
}

Error PromptPackService::DeleteEntry(const Context& ctx, std::string_view kind,
                                     std::string_view slug) const {
  PLUVO_TRY(CheckEntryKind(kind));
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(Entry existing, GetEntry(ctx, kind, slug));
  // Checked before ownership, so an entry of an imported pack is refused because of its pack.
  PLUVO_TRY(WritablePack(*repository_, existing.pack_id).error());
  if (!IsPlainUserEntry(existing)) {
    return Errorf("%w: %s/%s", ErrPackReadOnly(), std::string(kind), TrimmedValue(slug));
  }
  return repository_->DeleteEntry(existing.id);
}

Error PromptPackService::HideEntry(const Context& ctx, std::string_view kind,
                                   std::string_view slug) const {
  PLUVO_TRY(CheckEntryKind(kind));
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(Entry existing, GetEntry(ctx, kind, slug));
  PLUVO_TRY(WritablePack(*repository_, existing.pack_id).error());
  // Nothing stands behind a plain user entry, so hiding it simply deletes the row.
  if (IsPlainUserEntry(existing)) return repository_->DeleteEntry(existing.id);
  Entry hidden = existing;
  hidden.source = std::string(kSourceUser);
  // An existing override mark is kept, and a pack entry gets its own id, so the hidden row still
  // counts as an override and not as the user's own.
  hidden.overridden_from = TrimmedValue(existing.overridden_from);
  if (hidden.overridden_from.empty()) hidden.overridden_from = existing.id;
  if (!hidden.metadata.is_object()) hidden.metadata = nlohmann::json::object();
  // The row stays and only this flag takes it out of lookups, so hiding the same entry again
  // reports it as not found.
  hidden.metadata["hidden"] = true;
  return repository_->UpsertEntry(EntryModelFromEntry(hidden));
}

}  // namespace pluvo::service::promptpacks
