/*
 * Stores and loads packs, their entries and their categories, with one SQL statement per operation
 * on the handle the repository holds. Reads join a fixed column list with a tail of conditions and
 * ordering, then pass the result through GetOne or ListAll; writes pass theirs through Wrap, and
 * these helpers add the operation's phrase to errors. Lookup arguments are trimmed before binding,
 * but upserts write a model's keys as given, so callers must supply trimmed keys for later lookups
 * to match. WithTransaction runs the same operations on a second repository bound to the
 * transaction's handle.
 */
#include "services/server/internal/repository/packs/repositories.h"

#include <string>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::packs {
namespace {

// Bare names are enough because the pack queries never join another table.
constexpr std::string_view kPackColumns =
    "id, name, version, release_id, author, description, source, origin, enabled, created_at, "
    "updated_at";
// Qualified because ListEnabledEntries joins packs, which has its own id, name, source and other
// columns; bare names would be ambiguous there.
constexpr std::string_view kEntryColumns =
    "pack_entries.id, pack_entries.pack_id, pack_entries.release_id, "
    "pack_entries.source_package_id, pack_entries.source_release_id, pack_entries.kind, "
    "pack_entries.slug, pack_entries.name, pack_entries.title, pack_entries.description, "
    "pack_entries.body, pack_entries.metadata, pack_entries.source, "
    "pack_entries.overridden_from, pack_entries.created_at, pack_entries.updated_at";
// Qualified for the join in ListEnabledCategories, where packs also has id, source and both time
// columns.
constexpr std::string_view kCategoryColumns =
    "pack_categories.pack_id, pack_categories.id, pack_categories.label, "
    "pack_categories.entry_order, pack_categories.source, pack_categories.builtin, "
    "pack_categories.created_at, pack_categories.updated_at";

// The update part leaves out created_at, which is what keeps the first insert's time. The 11
// placeholders are filled by position, so the column list and the arguments in UpsertPack must
// change together.
constexpr std::string_view kUpsertPack =
    "INSERT INTO packs (id, name, version, release_id, author, description, source, origin, "
    "enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET name = excluded.name, version = excluded.version, "
    "release_id = excluded.release_id, author = excluded.author, "
    "description = excluded.description, source = excluded.source, origin = excluded.origin, "
    "enabled = excluded.enabled, updated_at = excluded.updated_at";
// Only a conflict on id becomes an update, and that update may also change pack_id, kind and slug.
// A clash on any other unique key fails the statement. UpsertEntry must pass its 16 values in this
// column order.
constexpr std::string_view kUpsertEntry =
    "INSERT INTO pack_entries (id, pack_id, release_id, source_package_id, source_release_id, "
    "kind, slug, name, title, description, body, metadata, source, overridden_from, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET pack_id = excluded.pack_id, "
    "release_id = excluded.release_id, source_package_id = excluded.source_package_id, "
    "source_release_id = excluded.source_release_id, kind = excluded.kind, "
    "slug = excluded.slug, name = excluded.name, title = excluded.title, "
    "description = excluded.description, body = excluded.body, metadata = excluded.metadata, "
    "source = excluded.source, overridden_from = excluded.overridden_from, "
    "updated_at = excluded.updated_at";
// The key is the pair of pack and id, so equal ids in two packs are separate rows and neither
// overwrites the other.
constexpr std::string_view kUpsertCategory =
    "INSERT INTO pack_categories (pack_id, id, label, entry_order, source, builtin, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (pack_id, id) DO UPDATE SET label = excluded.label, "
    "entry_order = excluded.entry_order, source = excluded.source, "
    "builtin = excluded.builtin, updated_at = excluded.updated_at";

// The tail is pasted into the SQL text, so it must hold only fixed SQL; values belong in
// placeholders.
std::string PackSQL(std::string_view tail) {
  return "SELECT " + std::string(kPackColumns) + " FROM packs " + std::string(tail);
}
std::string EntrySQL(std::string_view tail) {
  return "SELECT " + std::string(kEntryColumns) + " FROM pack_entries " + std::string(tail);
}
std::string CategorySQL(std::string_view tail) {
  return "SELECT " + std::string(kCategoryColumns) + " FROM pack_categories " + std::string(tail);
}

// Replaces only a truly empty string. A value of blanks is kept, since nothing is trimmed here.
std::string OrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}
Time OrNow(const Time& t, const Time& now) { return t.IsZero() ? now : t; }

// Handles "no row" before wrapping, so callers can compare with the plain not-found error. Any
// other failure is wrapped in the phrase, whose %w takes the cause.
template <typename T>
Result<T> GetOne(Result<T> row, const char* phrase) {
  if (!row.ok()) {
    if (IsRecordNotFound(row.error())) return sqldb::ErrRecordNotFound();
    return Errorf(phrase, row.error());
  }
  return row;
}

// Finding no rows is a success with an empty vector; only a failed query is an error.
template <typename T>
Result<std::vector<T>> ListAll(Result<std::vector<T>> rows, const char* phrase) {
  if (!rows.ok()) return Errorf(phrase, rows.error());
  return rows;
}

// Drops the statement's result, including how many rows it touched. That is why an update or
// delete that matches nothing reports success.
Error Wrap(Result<sqldb::ExecResult> res, const char* phrase) {
  if (!res.ok()) return Errorf(phrase, res.error());
  return Error();
}

}  // namespace

Error PackRepository::WithTransaction(const Context& ctx,
                                      const std::function<Error(PackRepository& tx)>& fn) const {
  // Must come before *db_ is formed below. The other operations use db_ without this check, so
  // they need a repository built on a real handle.
  if (!db_) return Error("pack repository is nil");
  // The bound repository gets a shared_ptr that points at tx but owns nothing, so destroying it
  // does not delete the handle. Neither it nor a copy may be kept after fn returns. It runs on the
  // ctx passed in, not on this repository's ctx_.
  return Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // The transaction handle lives only for this call; the bound repository borrows it.
    PackRepository bound(std::shared_ptr<sqldb::Handle>(std::shared_ptr<void>(), &tx), ctx);
    return fn(bound);
  });
}

Result<std::vector<PackModel>> PackRepository::ListPacks() const {
  return ListAll(db_->Select<PackModel>(ctx_, PackSQL("ORDER BY id ASC")), "listing packs: %w");
}

Result<std::vector<PackStateModel>> PackRepository::ListPackStates() const {
  return ListAll(db_->Select<PackStateModel>(ctx_, "SELECT id, enabled FROM packs ORDER BY id ASC"),
                 "listing pack states: %w");
}

Result<PackModel> PackRepository::GetPack(std::string_view id) const {
  return GetOne(db_->Get<PackModel>(ctx_, PackSQL("WHERE id = ?"), strings::TrimSpace(id)),
                "getting pack: %w");
}

// Writes the whole row, so on an existing pack an empty field in the model overwrites the stored
// value. To change one field, load the row first or use one of the setters. The time is read once,
// so two zero times get the same value.
Error PackRepository::UpsertPack(const PackModel& p) const {
  const Time now = db_->Now();
  return Wrap(db_->Exec(ctx_, kUpsertPack, p.id, p.name, p.version, p.release_id, p.author,
                        p.description, OrDefault(p.source, "imported"), p.origin, p.enabled,
                        OrNow(p.created_at, now), OrNow(p.updated_at, now)),
              "upserting pack: %w");
}

Error PackRepository::SetPackEnabled(std::string_view id, bool enabled) const {
  // The time is updated even if the pack already had this state.
  return Wrap(db_->Exec(ctx_, "UPDATE packs SET enabled = ?, updated_at = ? WHERE id = ?", enabled,
                        db_->Now(), strings::TrimSpace(id)),
              "setting pack enabled: %w");
}

// Leaves the version column alone; SetPackReleaseVersion is the one that changes both.
Error PackRepository::SetPackRelease(std::string_view id, std::string_view release_id) const {
  return Wrap(db_->Exec(ctx_, "UPDATE packs SET release_id = ?, updated_at = ? WHERE id = ?",
                        strings::TrimSpace(release_id), db_->Now(), strings::TrimSpace(id)),
              "setting pack release: %w");
}

Error PackRepository::SetPackReleaseVersion(std::string_view id, std::string_view release_id,
                                            std::string_view version) const {
  // One statement sets both columns, so a reader never sees the new release with the old version.
  return Wrap(
      db_->Exec(ctx_, "UPDATE packs SET release_id = ?, version = ?, updated_at = ? WHERE id = ?",
                strings::TrimSpace(release_id), strings::TrimSpace(version), db_->Now(),
                strings::TrimSpace(id)),
      "setting pack release version: %w");
}

Error PackRepository::DeletePack(std::string_view id) const {
  // Names only the packs table; entries and categories follow through the foreign key.
  return Wrap(db_->Exec(ctx_, "DELETE FROM packs WHERE id = ?", strings::TrimSpace(id)),
              "deleting pack: %w");
}

Result<std::vector<PackEntryModel>> PackRepository::ListEntries() const {
  return ListAll(db_->Select<PackEntryModel>(ctx_, EntrySQL("ORDER BY pack_id, kind, slug")),
                 "listing pack entries: %w");
}

Result<std::vector<PackEntryModel>> PackRepository::ListEntriesByPack(
    std::string_view pack_id) const {
  // The pack is fixed by the condition, so sorting by kind and slug gives the full order.
  return ListAll(
      db_->Select<PackEntryModel>(ctx_, EntrySQL("WHERE pack_id = ? ORDER BY kind, slug"),
                                  strings::TrimSpace(pack_id)),
      "listing entries by pack: %w");
}

Result<std::vector<PackEntryModel>> PackRepository::ListEntriesOfKind(std::string_view kind) const {
  return ListAll(
      db_->Select<PackEntryModel>(ctx_, EntrySQL("WHERE kind = ? ORDER BY pack_id, kind, slug"),
                                  strings::TrimSpace(kind)),
      "listing pack entries of a kind: %w");
}

Result<std::vector<PackEntryModel>> PackRepository::ListEnabledEntries(
    std::string_view kind) const {
  // The enabled flag is bound as a bool rather than written as a literal, so the same text works
  // on both engines. Its placeholder comes before the one for kind, which fixes the order of the
  // arguments below.
  constexpr std::string_view kJoin =
      "INNER JOIN packs ON packs.id = pack_entries.pack_id AND packs.enabled = ? ";
  constexpr std::string_view kOrder =
      "ORDER BY pack_entries.pack_id, pack_entries.kind, pack_entries.slug";
  // " skill " becomes "skill" and filters; "   " becomes empty and takes the query without a kind
  // condition.
  std::string_view k = strings::TrimSpace(kind);
  Result<std::vector<PackEntryModel>> rows =
      k.empty()
          ? db_->Select<PackEntryModel>(ctx_, EntrySQL(std::string(kJoin) + std::string(kOrder)),
                                        true)
          : db_->Select<PackEntryModel>(
                ctx_,
                EntrySQL(std::string(kJoin) + "WHERE pack_entries.kind = ? " + std::string(kOrder)),
                true, k);
  return ListAll(std::move(rows), "listing enabled pack entries: %w");
}

Result<PackEntryModel> PackRepository::GetEntry(std::string_view id) const {
  return GetOne(db_->Get<PackEntryModel>(ctx_, EntrySQL("WHERE id = ?"), strings::TrimSpace(id)),
                "getting pack entry: %w");
}

Result<PackEntryModel> PackRepository::GetEntryByPackKindSlug(std::string_view pack_id,
                                                              std::string_view kind,
                                                              std::string_view slug) const {
  // All three parts are needed, since another pack may use the same kind and slug. The phrase is
  // the same as in GetEntry, so the message does not tell the two lookups apart.
  return GetOne(
      db_->Get<PackEntryModel>(ctx_, EntrySQL("WHERE pack_id = ? AND kind = ? AND slug = ?"),
                               strings::TrimSpace(pack_id), strings::TrimSpace(kind),
                               strings::TrimSpace(slug)),
      "getting pack entry: %w");
}

// Empty metadata is stored as "{}", an empty JSON object. An empty overridden_from is written as
// it is, because DeleteResettableEntriesByPack gives that value a meaning.
Error PackRepository::UpsertEntry(const PackEntryModel& e) const {
  const Time now = db_->Now();
  return Wrap(db_->Exec(ctx_, kUpsertEntry, e.id, e.pack_id, e.release_id, e.source_package_id,
                        e.source_release_id, e.kind, e.slug, e.name, e.title, e.description, e.body,
                        OrDefault(e.metadata, "{}"), OrDefault(e.source, "pack"), e.overridden_from,
                        OrNow(e.created_at, now), OrNow(e.updated_at, now)),
              "upserting pack entry: %w");
}

Error PackRepository::DeleteEntry(std::string_view id) const {
  return Wrap(db_->Exec(ctx_, "DELETE FROM pack_entries WHERE id = ?", strings::TrimSpace(id)),
              "deleting pack entry: %w");
}

Error PackRepository::DeleteEntriesByPack(std::string_view pack_id) const {
  return Wrap(
      db_->Exec(ctx_, "DELETE FROM pack_entries WHERE pack_id = ?", strings::TrimSpace(pack_id)),
      "deleting pack entries: %w");
}

Error PackRepository::DeleteResettableEntriesByPack(std::string_view pack_id) const {
  // Both conditions must hold for a row to stay. Source "user" with an empty overridden_from is
  // kept; "user" with "alpha/prompt/shipped" is an edit and goes; "pack" goes whatever
  // overridden_from holds.
  return Wrap(db_->Exec(ctx_,
                        "DELETE FROM pack_entries WHERE pack_id = ? AND NOT (source = 'user' AND "
                        "overridden_from = '')",
                        strings::TrimSpace(pack_id)),
              "deleting resettable pack entries: %w");
}

Result<std::vector<PackCategoryModel>> PackRepository::ListCategories() const {
  // The order is global and not grouped by pack, so categories of different packs are interleaved
  // by entry_order.
  return ListAll(db_->Select<PackCategoryModel>(ctx_, CategorySQL("ORDER BY entry_order, id")),
                 "listing pack categories: %w");
}

Result<std::vector<PackCategoryModel>> PackRepository::ListCategoriesByPack(
    std::string_view pack_id) const {
  return ListAll(db_->Select<PackCategoryModel>(
                     ctx_, CategorySQL("WHERE pack_id = ? ORDER BY entry_order, id"),
                     strings::TrimSpace(pack_id)),
                 "listing categories by pack: %w");
}

Result<std::vector<PackCategoryModel>> PackRepository::ListEnabledCategories() const {
  // The join drops categories of disabled packs but keeps the same sort as ListCategories.
  return ListAll(
      db_->Select<PackCategoryModel>(
          ctx_,
          CategorySQL("INNER JOIN packs ON packs.id = pack_categories.pack_id AND packs.enabled = "
                      "? ORDER BY pack_categories.entry_order, pack_categories.id"),
          true),
      "listing enabled pack categories: %w");
}

Result<PackCategoryModel> PackRepository::GetCategory(std::string_view pack_id,
                                                      std::string_view id) const {
  return GetOne(db_->Get<PackCategoryModel>(ctx_, CategorySQL("WHERE pack_id = ? AND id = ?"),
                                            strings::TrimSpace(pack_id), strings::TrimSpace(id)),
                "getting pack category: %w");
}

Error PackRepository::UpsertCategory(const PackCategoryModel& c) const {
  const Time now = db_->Now();
  // The model's order field goes into the entry_order column. An existing category keeps its
  // created_at, as in the other upserts.
  return Wrap(db_->Exec(ctx_, kUpsertCategory, c.pack_id, c.id, c.label, c.order,
                        OrDefault(c.source, "pack"), c.builtin, OrNow(c.created_at, now),
                        OrNow(c.updated_at, now)),
              "upserting pack category: %w");
}

Error PackRepository::DeleteCategory(std::string_view pack_id, std::string_view id) const {
  // Without the pack condition this would also remove categories of the same id from other packs.
  return Wrap(db_->Exec(ctx_, "DELETE FROM pack_categories WHERE pack_id = ? AND id = ?",
                        strings::TrimSpace(pack_id), strings::TrimSpace(id)),
              "deleting pack category: %w");
}

Error PackRepository::DeleteCategoriesByPack(std::string_view pack_id) const {
  return Wrap(
      db_->Exec(ctx_, "DELETE FROM pack_categories WHERE pack_id = ?", strings::TrimSpace(pack_id)),
      "deleting pack categories: %w");
}

Error PackRepository::DeletePackOwnedCategoriesByPack(std::string_view pack_id) const {
  // Here the source alone decides: "pack" and any other value such as "other" are removed, and
  // only "user" stays.
  return Wrap(db_->Exec(ctx_, "DELETE FROM pack_categories WHERE pack_id = ? AND source <> 'user'",
                        strings::TrimSpace(pack_id)),
              "deleting pack-owned categories: %w");
}

}  // namespace pluvo::repository::packs
