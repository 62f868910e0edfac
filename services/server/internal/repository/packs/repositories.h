// Repositories of prompt packs and the prompt library.
//
// PackRepository is the only code that reads and writes `packs`, `pack_entries` and
// `pack_categories`. Operations take no context of their own: they run on the handle the
// repository holds, so inside WithTransaction they carry the transaction's context.
//
//   PLUVO_TRY(packs.WithTransaction(ctx, [&](PackRepository& tx) -> Error {
//     PLUVO_TRY(tx.DeleteResettableEntriesByPack(id));
//     return tx.UpsertEntry(entry);
//   }));
//
// A single-row read that finds nothing returns sqldb::ErrRecordNotFound() itself; every
// other failure is wrapped in the operation's phrase ("getting pack: %w", ...). Updates and
// deletes that match no row succeed. Upserts write an empty source or metadata as the
// column's default and a zero time as now; created_at never changes after the insert.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/packs/models.h"

namespace pluvo::repository::packs {

class PackRepository {
 public:
  explicit PackRepository(std::shared_ptr<sqldb::Handle> db, Context ctx = Context())
      : db_(std::move(db)), ctx_(std::move(ctx)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Runs fn with a repository bound to one transaction begun with ctx: commits when fn
  // succeeds, rolls back otherwise, and returns fn's error unchanged.
  [[nodiscard]] Error WithTransaction(const Context& ctx,
                                      const std::function<Error(PackRepository& tx)>& fn) const;

  // Ordered by id.
  [[nodiscard]] Result<std::vector<PackModel>> ListPacks() const;
  // Ordered by id; only the id and enabled columns are read.
  [[nodiscard]] Result<std::vector<PackStateModel>> ListPackStates() const;
  [[nodiscard]] Result<PackModel> GetPack(std::string_view id) const;
  [[nodiscard]] Error UpsertPack(const PackModel& pack) const;
  // These three set updated_at to now.
  [[nodiscard]] Error SetPackEnabled(std::string_view id, bool enabled) const;
  [[nodiscard]] Error SetPackRelease(std::string_view id, std::string_view release_id) const;
  [[nodiscard]] Error SetPackReleaseVersion(std::string_view id, std::string_view release_id,
                                            std::string_view version) const;
  // Entries and categories of the pack go with it (ON DELETE CASCADE).
  [[nodiscard]] Error DeletePack(std::string_view id) const;

  // Ordered by pack_id, kind, slug (ListEntriesByPack by kind, slug).
  [[nodiscard]] Result<std::vector<PackEntryModel>> ListEntries() const;
  [[nodiscard]] Result<std::vector<PackEntryModel>> ListEntriesByPack(
      std::string_view pack_id) const;
  // The entries of one kind in every pack, ordered by pack_id, kind, slug.
  [[nodiscard]] Result<std::vector<PackEntryModel>> ListEntriesOfKind(std::string_view kind) const;
  // Entries of enabled packs only; a blank kind means every kind.
  [[nodiscard]] Result<std::vector<PackEntryModel>> ListEnabledEntries(std::string_view kind) const;
  [[nodiscard]] Result<PackEntryModel> GetEntry(std::string_view id) const;
  [[nodiscard]] Result<PackEntryModel> GetEntryByPackKindSlug(std::string_view pack_id,
                                                              std::string_view kind,
                                                              std::string_view slug) const;
  [[nodiscard]] Error UpsertEntry(const PackEntryModel& entry) const;
  [[nodiscard]] Error DeleteEntry(std::string_view id) const;
  [[nodiscard]] Error DeleteEntriesByPack(std::string_view pack_id) const;
  // Deletes all entries of the pack except those the user created (source "user" with an
  // empty overridden_from).
  [[nodiscard]] Error DeleteResettableEntriesByPack(std::string_view pack_id) const;

  // Ordered by entry_order, id.
  [[nodiscard]] Result<std::vector<PackCategoryModel>> ListCategories() const;
  [[nodiscard]] Result<std::vector<PackCategoryModel>> ListCategoriesByPack(
      std::string_view pack_id) const;
  [[nodiscard]] Result<std::vector<PackCategoryModel>> ListEnabledCategories() const;
  [[nodiscard]] Result<PackCategoryModel> GetCategory(std::string_view pack_id,
                                                      std::string_view id) const;
  [[nodiscard]] Error UpsertCategory(const PackCategoryModel& category) const;
  [[nodiscard]] Error DeleteCategory(std::string_view pack_id, std::string_view id) const;
  [[nodiscard]] Error DeleteCategoriesByPack(std::string_view pack_id) const;
  // Deletes the pack's categories whose source is not "user".
  [[nodiscard]] Error DeletePackOwnedCategoriesByPack(std::string_view pack_id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
  Context ctx_;
};

class PromptLibraryRepository {
 public:
  explicit PromptLibraryRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::packs
