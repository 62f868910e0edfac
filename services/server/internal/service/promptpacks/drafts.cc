// Pack drafts: a local pack's whole contents saved at once against the content revision they
// were read at, and new, almost empty entries for the editor to fill in.
#include <map>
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

// Saves a pack's whole draft in one transaction and creates nearly empty entries for editing.
// SavePackDraft reads the stored rows, compares their revision with the one the caller started
// from, turns the input into checked categories and entries, validates flows against the pack as
// it would look afterwards, and then writes the rows. The categories must be prepared before the
// entries, because prompts are checked against the draft's category ids. Several maps hold
// pointers into the rows and views read at the start, so those vectors must stay unchanged until
// the write is done. CreatePackEntryDraft stands apart and refuses to replace an existing entry.
constexpr std::string_view kUnnamedPrompt = "未命名提示词";
constexpr std::string_view kUnnamedSkill = "未命名 Skill";
constexpr std::string_view kUnnamedFlow = "未命名工作流";
// The metadata keys that make an entry a link. For stored entries their values are taken from the
// row, not from the draft.
constexpr std::string_view kLinkKeys[] = {"copied_from", "copied_from_pack", "linked"};

std::string TrimmedDraft(std::string_view s) { return std::string(strings::TrimSpace(s)); }

std::string OrDefault(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// The condition for deleting an entry by leaving it out of a draft: it comes from the user and
// does not stand in for a pack entry.
bool IsPlainUserRow(const PackEntryModel& row) {
  return NormalizeEntrySource(row.source) == kSourceUser &&
         strings::TrimSpace(row.overridden_from).empty();
}

// The draft's categories, each given id once; a category kept from the pack keeps its source
// and builtin mark. Their ids go into category_ids.
Result<std::vector<Category>> DraftCategories(
    const std::vector<Category>& given_categories, const std::string& pack_id,
    const std::map<std::string, const PackCategoryModel*>& stored_categories,
    std::set<std::string>& category_ids) {
  std::vector<Category> categories;
  for (const Category& given : given_categories) {
    Category c{.id = TrimmedDraft(given.id),
               .pack_id = pack_id,
               .label = TrimmedDraft(given.label),
               .order = given.order,
               .source = std::string(kSourceUser)};
    // Compared after trimming, so "style" and " style " in one draft count as duplicates. The
    // insert also fills the set that the entries are checked against later.
    if (!category_ids.insert(c.id).second) {
      return Errorf("%w: duplicate category %s", ErrInvalidPack(), c.id);
    }
    // Source and builtin come from the stored row, whatever the draft says; a new category is a
    // user category without the builtin mark.
    if (auto stored = stored_categories.find(c.id); stored != stored_categories.end()) {
      c.source = NormalizeEntrySource(stored->second->source);
      c.builtin = stored->second->builtin;
    }
    PLUVO_TRY(ValidatePackCategory(c.id, c.label, c.order));
    categories.push_back(std::move(c));
  }
  return categories;
}

// One draft entry as it will be stored: its id checked against kind and slug and added to
// entry_ids once, an entry kept
// from the pack keeps its identity and links, and each kind's own fields are derived.
Result<Entry> DraftEntry(const Entry& given, const PackModel& pack,
                         const std::map<std::string, const PackEntryModel*>& own,
                         const std::set<std::string>& category_ids,
                         std::set<std::string>& entry_ids) {
  // Starts as a full copy of the given entry. The fields the caller may not decide are overwritten
  // below.
  Entry d = given;
  d.id = TrimmedDraft(given.id);
  d.slug = TrimmedDraft(given.slug);
  PLUVO_TRY(CheckEntryKind(d.kind));
  PLUVO_TRY(ValidateEntrySlug(d.kind, d.slug));
  // The id is derived from pack, kind and slug, as in "mine/prompt/intro". A renamed slug
  // therefore needs a new id, and the save treats it as a new entry plus the omission of the old
  // one.
  if (d.id != archive::EntryID(pack.id, d.kind, d.slug)) {
    return Errorf("%w: entry id does not match %s/%s", ErrInvalidPack(), d.kind, d.slug);
  }
  if (!entry_ids.insert(d.id).second) {
    return Errorf("%w: duplicate entry %s", ErrInvalidPack(), d.id);
  }
  d.pack_id = pack.id;
  d.body = NormalizeBody(d.body);
  if (!d.metadata.is_object()) d.metadata = nlohmann::json::object();
  const auto stored = own.find(d.id);
  if (stored != own.end()) {
    const PackEntryModel& row = *stored->second;
    if (row.kind != d.kind || row.slug != d.slug) {
      return Errorf("%w: entry identity cannot be changed", ErrInvalidPack());
    }
    // Release, provenance and override details are restored from the row, so values sent by the
    // caller for them have no effect.
    d.release_id = row.release_id;
    d.source_package_id = row.source_package_id;
    d.source_release_id = row.source_release_id;
    d.overridden_from = row.overridden_from;
    const nlohmann::json stored_metadata = MetadataFromJSON(row.metadata);
    // A link key found in the stored row replaces the draft's value, so an edit cannot point an
    // existing link at another source.
    for (std::string_view key : kLinkKeys) {
      if (stored_metadata.is_object() && stored_metadata.contains(key)) {
        d.metadata[std::string(key)] = stored_metadata.at(std::string(key));
      }
    }
  } else {
    // A new entry belongs to the pack's current release and has no earlier origin. Link keys are
    // stripped, so links are not made by this path but by copying.
    d.release_id = pack.release_id;
    d.source_package_id.clear();
    d.source_release_id.clear();
    d.overridden_from.clear();
    d.metadata = WithoutLinkKeys(std::move(d.metadata));
  }
  d.source = std::string(kSourceUser);
  if (d.kind == "prompt") {
    d.name = OrDefault(TrimmedDraft(d.name), kUnnamedPrompt);
    // Prompts have one visible name, so the title repeats it.
    d.title = d.name;
    const std::string category = MetadataText(d.metadata, "category");
    // Checked against the draft's categories, not the stored ones. A prompt may use a category
    // added in the same save, and a draft that drops a category but leaves a prompt in it is
    // refused.
    if (!category.empty() && category_ids.count(category) == 0) {
      return Errorf("%w: %s", ErrCategoryNotFound(), ClipForMessage(category));
    }
  } else if (d.kind == "flow") {
    // The body is the authority for a flow: it is parsed and encoded again, and the name, title
    // and description are taken from the definition, replacing what the draft sent.
    Result<workflow::FlowDefinition> flow = ParseFlowEntryDefinition(d.slug, d.body);
    if (!flow.ok()) return FlowSaveError(flow.error(), d);
    Result<std::string> encoded = workflow::MarshalFlowDefinition(*flow);
    if (!encoded.ok()) {
      return Errorf("%w: flow %q: %w", ErrInvalidPack(), d.slug, encoded.error());
    }
    d.body = std::move(*encoded);
    // The definition's title is preferred, then its name, then the placeholder; blank text counts
    // as missing at both steps.
    d.name =
        OrDefault(TrimmedDraft(flow->title), OrDefault(TrimmedDraft(flow->name), kUnnamedFlow));
    d.title = d.name;
    d.description = TrimmedDraft(flow->description);
  } else {
    d.title = OrDefault(TrimmedDraft(d.title), kUnnamedSkill);
    // A skill's name cannot be edited here: a stored skill keeps its name and a new one takes its
    // slug. The title is the editable text.
    d.name = stored != own.end() ? stored->second->name : d.slug;
    d.description = TrimmedDraft(d.description);
  }
  PLUVO_TRY(ValidateDraftEntryForWrite(d));
  PLUVO_TRY(ValidateDraftEntryForWrite(d));
  return d;
}

// The pack's rows as the draft has them: its entries upserted (a linked entry only when it is
// unchanged), the entries and categories it leaves out deleted where that is allowed.
Error WriteDraftRows(PackRepository& tx, const std::string& pack_id,
                     const std::vector<Entry>& drafts,
                     const std::map<std::string, const Entry*>& current,
                     const std::map<std::string, const PackEntryModel*>& own,
                     const std::set<std::string>& entry_ids,
                     const std::vector<Category>& categories,
                     const std::vector<PackCategoryModel>& category_rows,
                     const std::set<std::string>& category_ids) {
  // Decided by the state read from the database, not by the linked flag that arrives with the
  // draft.
  auto linked = [&](const Entry& d) {
    auto it = current.find(d.id);
    return it != current.end() && it->second->linked;
  };
  for (const Entry& d : drafts) {
    if (linked(d)) {
      // The draft is compared with the resolved content, which is what the pack view gives for a
      // linked entry. Sending it back unchanged is accepted.
      if (!EditableEntryEqual(*current.at(d.id), d)) {
        return Errorf("%w: linked entry %s must be detached before editing", ErrPackReadOnly(),
                      d.id);
      }
      // The row is left unwritten on purpose; an upsert would put the draft's content into a row
      // that follows its source.
      continue;
    }
    PLUVO_TRY(tx.UpsertEntry(EntryModelFromEntry(d)));
  }
  // An entry missing from the draft is a request to delete it. One that may not be deleted fails
  // the save, and the transaction undoes the upserts above.
  for (const auto& [row_id, row] : own) {
    if (entry_ids.count(row_id) > 0) continue;
    if (!IsPlainUserRow(*row)) {
      return Errorf("%w: entry %s cannot be deleted", ErrPackReadOnly(), row_id);
    }
    PLUVO_TRY(tx.DeleteEntry(row_id));
  }
  for (const Category& c : categories) PLUVO_TRY(tx.UpsertCategory(CategoryModelFromCategory(c)));
  for (const PackCategoryModel& c : category_rows) {
    if (category_ids.count(c.id) > 0) continue;
    // Same rule as for entries, with builtin categories protected as well: a draft must keep
    // sending the categories that came with the pack.
    if (NormalizeEntrySource(c.source) != kSourceUser || c.builtin) {
      return Errorf("%w: category %s cannot be deleted", ErrPackReadOnly(), c.id);
    }
    PLUVO_TRY(tx.DeleteCategory(pack_id, c.id));
  }
  return Error();
}

}  // namespace

// Compares what an editor can change. Bodies are normalised on both sides, so a difference that
// normalising removes is not an edit. Titles are skipped for prompts because DraftEntry sets the
// title from the name, which could otherwise look like a change.
bool internal::EditableEntryEqual(const Entry& current, const Entry& draft) {
  return current.kind == draft.kind && current.slug == draft.slug && current.name == draft.name &&
         current.description == draft.description &&
         NormalizeBody(current.body) == NormalizeBody(draft.body) &&
         (current.kind == "prompt" || current.title == draft.title) &&
         current.metadata == draft.metadata;
}

// The draft describes the complete pack: what it leaves out is deleted or causes a refusal. A
// partial list of entries or categories must not be passed.
Result<PackContents> PromptPackService::SavePackDraft(const Context& ctx, std::string_view pack_id,
                                                      const SavePackDraftInput& input) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedDraft(pack_id), base = TrimmedDraft(input.base_revision);
  if (id.empty() || base.empty()) {
    return Errorf("%w: pack id and base revision are required", ErrInvalidPack());
  }
  // Revision check and writes share one transaction, so a conflict or a failed check leaves the
  // pack's rows as they were.
  PLUVO_TRY(repository_->WithTransaction(ctx, [&](PackRepository& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(tx, id));
    PLUVO_TRY(RejectReadonlyPackMutation(pack));

    PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, tx.ListEntries());
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackCategoryModel> category_rows,
                           tx.ListCategoriesByPack(pack.id));
    // Maps the pack's stored rows by id, while current below maps the same entries after links are
    // resolved. Both views are needed: rows for identity and deletion, resolved entries for
    // comparing.
    std::map<std::string, const PackEntryModel*> own;
    for (const PackEntryModel& row : rows) {
      if (row.pack_id == pack.id) own.emplace(row.id, &row);
    }
    const std::vector<Entry> current_view = ResolvePackEntryModels(rows, pack.id);
    std::map<std::string, const Entry*> current;
    for (const Entry& e : current_view) current.emplace(e.id, &e);
    std::vector<Category> current_categories;
    std::map<std::string, const PackCategoryModel*> stored_categories;
    for (const PackCategoryModel& c : category_rows) {
      current_categories.push_back(CategoryFromModel(c));
      stored_categories.emplace(c.id, &c);
    }
    // Computed over the resolved entries and the categories, not over the raw entry rows.
    PLUVO_ASSIGN_OR_RETURN(std::string revision,
                           RevisionForPackContents(current_view, current_categories));
    if (revision != base) {
      return Errorf("%w: expected %s, got %s", ErrRevisionConflict(), base, revision);
    }

    std::set<std::string> category_ids;
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<Category> categories,
        DraftCategories(input.categories, pack.id, stored_categories, category_ids));

    std::vector<Entry> drafts;
    std::set<std::string> entry_ids;
    for (const Entry& given : input.entries) {
      PLUVO_ASSIGN_OR_RETURN(Entry d, DraftEntry(given, pack, own, category_ids, entry_ids));
      drafts.push_back(std::move(d));
    }

    auto linked = [&](const Entry& d) {
      auto it = current.find(d.id);
      return it != current.end() && it->second->linked;
    };
    // The rows as they would be after the save: other packs unchanged, this pack replaced by the
    // draft. Entries being deleted are absent, so flows are not checked against them.
    std::vector<PackEntryModel> prospective;
    for (const PackEntryModel& row : rows) {
      if (row.pack_id != pack.id) prospective.push_back(row);
    }
    for (const Entry& d : drafts) {
      // A linked entry is represented by its stored row, which will not be rewritten, so it still
      // resolves through its source.
      prospective.push_back(linked(d) ? *own.at(d.id) : EntryModelFromEntry(d));
    }
    const std::vector<Entry> prospective_view = ResolvePackEntryModels(prospective, pack.id);
    // Runs once the drafts are complete, since a flow must be checked against the whole pack and
    // not just the entries before it. The check receives a pointer to the draft, so what it
    // changes there is also what gets written.
    for (Entry& d : drafts) {
      if (d.kind != "flow") continue;
      PLUVO_TRY(ValidateFlowEntryForSave(&d, prospective_view));
      PLUVO_TRY(CopyEntryResources(ResourceOwner(prospective, d), pack.id, d));
    }

    return WriteDraftRows(tx, pack.id, drafts, current, own, entry_ids, categories, category_rows,
                          category_ids);
  }));
  // Read after the commit, so the caller receives the saved contents and not an echo of the input.
  return GetPackContents(ctx, id);
}

// Stores a new entry with placeholder names. Unlike a draft save it takes no revision, as it adds
// one entry and refuses an id that exists.
Result<Entry> PromptPackService::CreatePackEntryDraft(const Context& ctx, std::string_view pack_id,
                                                      std::string_view kind, std::string_view slug,
                                                      std::string_view category_id) const {
  PLUVO_TRY(CheckEntryKind(kind));
  PLUVO_TRY(EnsureReady(ctx));
  const std::string pack_key = TrimmedDraft(pack_id), s = TrimmedDraft(slug),
                    category = TrimmedDraft(category_id);
  PLUVO_TRY(ValidateEntrySlug(kind, s));
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(*repository_, pack_key));
  PLUVO_TRY(RejectReadonlyPackMutation(pack));
  Entry e{.id = archive::EntryID(pack.id, kind, s),
          .pack_id = pack.id,
          .release_id = pack.release_id,
          .kind = std::string(kind),
          .slug = s,
          .source = std::string(kSourceUser)};
  if (kind == "skill") {
    // Categories apply to prompts alone, so naming one for another kind is an error and is not
    // ignored.
    if (!category.empty()) {
      return Errorf("%w: Skill drafts cannot select a prompt category", ErrInvalidPack());
    }
    e.name = s;
    e.title = std::string(kUnnamedSkill);
  } else if (kind == "prompt") {
    std::string chosen = category;
    if (!chosen.empty()) {
      // A named category must already exist in this pack. Not found becomes the category error,
      // while other repository errors are passed on unchanged.
      Result<PackCategoryModel> found = repository_->GetCategory(pack.id, chosen);
      if (!found.ok()) {
        if (repository::IsRecordNotFound(found.error())) {
          return Errorf("%w: %s", ErrCategoryNotFound(), ClipForMessage(chosen));
        }
        return found.error();
      }
    } else {
      // The default category is written without a lookup, so creating a prompt does not depend on
      // the pack having it.
      chosen = "extra";
    }
    e.name = e.title = std::string(kUnnamedPrompt);
    e.metadata = {{"category", chosen}};
  } else {
    if (!category.empty()) {
      return Errorf("%w: flow drafts cannot select a prompt category", ErrInvalidPack());
    }
    e.name = e.title = std::string(kUnnamedFlow);
    // A flow needs a parsable body from the start, because saving a draft parses it. Prompts and
    // skills begin with an empty body.
    e.body = workflow::EmptyFlowDefinitionJSON(kUnnamedFlow);
  }
  // Uses the draft check, since the one applied to copies refuses an entry without a body.
  PLUVO_TRY(ValidateDraftEntryForWrite(e));
  // Finding no row is the one outcome that lets creation go on. Without this lookup the upsert
  // would overwrite an entry with the same kind and slug.
  Result<PackEntryModel> existing = repository_->GetEntry(e.id);
  if (existing.ok()) return Errorf("%w: %s/%s", ErrEntryExists(), e.kind, e.slug);
  if (!repository::IsRecordNotFound(existing.error())) return existing.error();
  PLUVO_TRY(repository_->UpsertEntry(EntryModelFromEntry(e)));
  return GetPackEntry(pack.id, e.id);
}

}  // namespace pluvo::service::promptpacks
