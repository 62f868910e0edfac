// Pack categories: those of local packs created, changed and deleted with a replacement that
// takes their prompts, and the categories in effect across packs.
#include <algorithm>
#include <map>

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

// Creates, changes, deletes and lists the categories of prompt packs. Each public call runs
// EnsureReady first; the calls that write then look up the pack and reject a read-only one before
// they touch a row. Deleting moves the prompts of the category to a replacement within one
// transaction. The two listings reduce rows with the same id to one, by source rank or by the
// order of the packs, and both sort the result with SortCategories.
constexpr size_t kMaxCategoryIDBytes = 128;
constexpr size_t kMaxCategoryLabelBytes = 160;

std::string TrimmedCategoryText(std::string_view s) { return std::string(strings::TrimSpace(s)); }

void SortCategories(std::vector<Category>* categories) {
  std::stable_sort(categories->begin(), categories->end(),
                   [](const Category& a, const Category& b) {
                     // The id breaks ties, so equal orders still give a fixed sequence: (2, a),
                     // (1, b), (1, a) becomes (1, a), (1, b), (2, a).
                     return a.order != b.order ? a.order < b.order : a.id < b.id;
                   });
}

Result<PackCategoryModel> LookupCategory(const PackRepository& repo, std::string_view pack_id,
                                         std::string_view id) {
  Result<PackCategoryModel> row = repo.GetCategory(pack_id, id);
  // Only a missing row becomes ErrCategoryNotFound; other repository errors reach the caller
  // unchanged.
  if (!row.ok() && repository::IsRecordNotFound(row.error())) {
    return Errorf("%w: %s", ErrCategoryNotFound(), ClipForMessage(id));
  }
  return row;
}

}  // namespace

namespace internal {

PackCategoryModel CategoryModelFromCategory(const Category& c) {
  // Trimmed first, so a source of blanks counts as empty and is stored as kSourceUser.
  const std::string source = TrimmedCategoryText(c.source);
  return PackCategoryModel{
      .pack_id = c.pack_id,
      .id = c.id,
      .label = c.label,
      .order = c.order,
      .source = source.empty() ? std::string(kSourceUser) : NormalizeEntrySource(source),
      .builtin = c.builtin};
}

// Expects text that is already trimmed. The limits count bytes and are inclusive: a label of 80
// two-byte letters just fits in 160. An order of 0 is valid.
Error ValidatePackCategory(std::string_view id, std::string_view label, int64_t order) {
  // The archive's category id rule too, so that every stored pack can still be exported.
  if (id.empty() || label.empty() || id.size() > kMaxCategoryIDBytes ||
      label.size() > kMaxCategoryLabelBytes || order < 0 || !archive::ValidCategoryID(id)) {
    return Errorf("%w: category id, label, or order is invalid", ErrInvalidPack());
  }
  return Error();
}

}  // namespace internal

Result<Category> PromptPackService::CreatePackCategory(const Context& ctx, std::string_view pack_id,
                                                       const Category& category) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string pack_key = TrimmedCategoryText(pack_id), id = TrimmedCategoryText(category.id),
                    label = TrimmedCategoryText(category.label);
  PLUVO_TRY(ValidatePackCategory(id, label, category.order));
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(*repository_, pack_key));
  PLUVO_TRY(RejectReadonlyPackMutation(pack));
  Result<PackCategoryModel> existing = repository_->GetCategory(pack.id, id);
  // UpsertCategory would replace an existing row, so this lookup is what makes the call a pure
  // create. Only a not-found error lets it go on; a failed read is returned and not taken for a
  // free id.
  if (existing.ok()) return Errorf("%w: %s", ErrCategoryExists(), id);
  if (!repository::IsRecordNotFound(existing.error())) return existing.error();
  // The source is set to kSourceUser, whatever the caller passed in category.
  const Category created{.id = id,
                         .pack_id = pack.id,
                         .label = label,
                         .order = category.order,
                         .source = std::string(kSourceUser)};
  PLUVO_TRY(repository_->UpsertCategory(CategoryModelFromCategory(created)));
  return created;
}

Result<Category> PromptPackService::UpdatePackCategory(const Context& ctx, std::string_view pack_id,
                                                       std::string_view category_id,
                                                       const Category& category) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(*repository_, TrimmedCategoryText(pack_id)));
  PLUVO_TRY(RejectReadonlyPackMutation(pack));
  PLUVO_ASSIGN_OR_RETURN(PackCategoryModel stored,
                         LookupCategory(*repository_, pack.id, TrimmedCategoryText(category_id)));
  // Starts from the stored row, so only label and order can change. An id, source or pack id in
  // category is ignored.
  Category updated = CategoryFromModel(stored);
  updated.label = TrimmedCategoryText(category.label);
  updated.order = category.order;
  PLUVO_TRY(ValidatePackCategory(updated.id, updated.label, updated.order));
  PLUVO_TRY(repository_->UpsertCategory(CategoryModelFromCategory(updated)));
  return updated;
}

Error PromptPackService::DeletePackCategory(const Context& ctx, std::string_view pack_id,
                                            std::string_view category_id,
                                            std::string_view replacement_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string pack_key = TrimmedCategoryText(pack_id), id = TrimmedCategoryText(category_id),
                    replacement = TrimmedCategoryText(replacement_id);
  // With id equal to replacement, the prompts would stay in the very category that is deleted at
  // the end.
  if (pack_key.empty() || id.empty() || replacement.empty() || id == replacement) {
    return Errorf("%w: pack, category, and distinct replacement category are required",
                  ErrInvalidPack());
  }
  // All reads and writes inside go through tx, not repository_, so that moving the prompts and
  // deleting the category belong to the same transaction.
  return repository_->WithTransaction(ctx, [&](PackRepository& tx) -> Error {
    PLUVO_ASSIGN_OR_RETURN(PackModel pack, LookupPack(tx, pack_key));
    PLUVO_TRY(RejectReadonlyPackMutation(pack));
    // Only the error matters here: both categories must exist in this same pack.
    PLUVO_TRY(LookupCategory(tx, pack.id, id).error());
    PLUVO_TRY(LookupCategory(tx, pack.id, replacement).error());
    PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, tx.ListEntriesByPack(pack.id));
    for (const PackEntryModel& row : rows) {
      if (row.kind != "prompt") continue;
      Entry entry = EntryFromModel(row);
      if (MetadataText(entry.metadata, "category") != id) continue;
      // A linked prompt ends the whole deletion with an error; skipping it would leave it naming a
      // deleted category.
      if (entry.linked) {
        return Errorf("%w: detach linked prompt %s before deleting its category", ErrPackReadOnly(),
                      entry.id);
      }
      if (!entry.metadata.is_object()) entry.metadata = nlohmann::json::object();
      entry.metadata["category"] = replacement;
      // Moving a prompt that did not come from the user turns it into a user override, so its own
      // id is noted as the origin. An origin that is already set stays. The test uses row.source,
      // which still has the stored value.
      if (strings::TrimSpace(entry.overridden_from).empty() &&
          NormalizeEntrySource(row.source) != kSourceUser) {
        entry.overridden_from = entry.id;
      }
      entry.source = std::string(kSourceUser);
      PLUVO_TRY(ValidateDraftEntryForWrite(entry));
      PLUVO_TRY(tx.UpsertEntry(EntryModelFromEntry(entry)));
    }
    // Comes last, when no prompt of the pack names the category any more.
    return tx.DeleteCategory(pack.id, id);
  });
}

Result<std::vector<Category>> PromptPackService::ListCategories(const Context& ctx) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackCategoryModel> rows, repository_->ListEnabledCategories());
  // Holds pointers into rows, which therefore must not change until the result has been built.
  std::map<std::string, const PackCategoryModel*> kept;
  for (const PackCategoryModel& row : rows) {
    auto it = kept.find(row.id);
    // With >=, a later row also wins at equal rank: of two rows with the same id and rank, the
    // second is kept.
    if (it == kept.end() || SourceRank(row.source) >= SourceRank(it->second->source)) {
      kept[row.id] = &row;
    }
  }
  std::vector<Category> out;
  for (const auto& [id, row] : kept) out.push_back(CategoryFromModel(*row));
  SortCategories(&out);
  return out;
}

Result<std::vector<Category>> PromptPackService::ListCategoriesForPackIDs(
    const Context& ctx, const std::vector<std::string>& pack_ids) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackCategoryModel> rows, repository_->ListCategories());
  std::map<std::string, Category> kept;
  // Walks the packs in the order NormalizeOrderedPackIDs returns, and insert_or_assign lets a
  // later pack replace an earlier one. If packs a and b both have category x, in that order, b's
  // is returned; source rank plays no part.
  for (const std::string& pack_id : NormalizeOrderedPackIDs(pack_ids)) {
    for (const PackCategoryModel& row : rows) {
      if (row.pack_id == pack_id) kept.insert_or_assign(row.id, CategoryFromModel(row));
    }
  }
  std::vector<Category> out;
  for (auto& [id, c] : kept) out.push_back(std::move(c));
  SortCategories(&out);
  return out;
}

Result<Category> PromptPackService::CreateCategory(const Context& ctx,
                                                   const Category& category) const {
  PLUVO_TRY(EnsureReady(ctx));
  Category c = category;
  // The id is lower-cased as well as trimmed, which CreatePackCategory does not do: " Writing "
  // becomes "writing". A label of blanks passes the test below but is refused by
  // ValidatePackCategory once it is trimmed.
  c.id = TrimmedCategoryText(strings::ToLower(category.id));
  if (c.id.empty() || c.label.empty()) {
    return Errorf("%w: category id and label are required", ErrInvalidPack());
  }
  const std::string pack_id = TrimmedCategoryText(c.pack_id);
  if (pack_id.empty()) return Errorf("%w: local pack id is required", ErrInvalidPack());
  return CreatePackCategory(ctx, pack_id, c);
}

}  // namespace pluvo::service::promptpacks
