/*
 * Keeps the ordered bookmark list in browser_bookmarks, with single statements for listing,
 * creating, updating and deleting. Reorder and SeedDefaults touch several rows, so they run inside
 * Transaction and use the tx handle for every statement. The helpers Insert and ListOn take the
 * handle as a parameter, which lets the same SQL serve db_ and an open transaction. Seeding also
 * writes a marker row to app_settings, which decides whether the defaults are ever added again.
 */
#include "services/server/internal/repository/settings/browser_bookmark_repository.h"

#include <algorithm>
#include <set>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::settings {
namespace {

// created_at and id break ties, so rows sharing a sort_order still list in a fixed order.
constexpr std::string_view kListBookmarks =
    "SELECT id, title, url, normalized_url, favicon_url, sort_order, created_at, updated_at "
    "FROM browser_bookmarks ORDER BY sort_order ASC, created_at ASC, id ASC";
constexpr std::string_view kInsertBookmark =
    "INSERT INTO browser_bookmarks (id, title, url, normalized_url, favicon_url, sort_order, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Leaves sort_order and created_at alone, so editing a bookmark does not move it; positions change
// through kSetOrder.
constexpr std::string_view kUpdateBookmark =
    "UPDATE browser_bookmarks SET title = ?, url = ?, normalized_url = ?, favicon_url = ?, "
    "updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteBookmark = "DELETE FROM browser_bookmarks WHERE id = ?";
constexpr std::string_view kSetOrder =
    "UPDATE browser_bookmarks SET sort_order = ?, updated_at = ? WHERE id = ?";
// The row count tells the caller what happened: 1 when the marker is new, 0 when it was already
// there.
constexpr std::string_view kInsertSeedMarker =
    "INSERT INTO app_settings (setting_key, setting_value, updated_at) VALUES (?, '1', ?) "
    "ON CONFLICT (setting_key) DO NOTHING";

// A zero time means "not given". A caller that sets its own timestamps keeps them.
Time OrNow(const Time& t, const Time& now) { return t.IsZero() ? now : t; }

Error Insert(const Context& ctx, sqldb::Handle& db, const BrowserBookmarkModel& b,
             const Time& now) {
  return db
      .Exec(ctx, kInsertBookmark, b.id, b.title, b.url, b.normalized_url, b.favicon_url,
            b.sort_order, OrNow(b.created_at, now), OrNow(b.updated_at, now))
      .error();
}

Result<std::vector<BrowserBookmarkModel>> ListOn(const Context& ctx, sqldb::Handle& db) {
  return db.Select<BrowserBookmarkModel>(ctx, kListBookmarks);
}

}  // namespace

BrowserBookmarkRepository::BrowserBookmarkRepository(std::shared_ptr<sqldb::Handle> db)
    : db_(std::move(db)) {}

Result<std::vector<BrowserBookmarkModel>> BrowserBookmarkRepository::List(
    const Context& ctx) const {
  Result<std::vector<BrowserBookmarkModel>> rows = ListOn(ctx, *db_);
  if (!rows.ok()) return Errorf("listing browser bookmarks: %w", rows.error());
  return rows;
}

Error BrowserBookmarkRepository::Create(const Context& ctx, const BrowserBookmarkModel& bookmark) {
  if (Error err = Insert(ctx, *db_, bookmark, db_->Now())) {
    return Errorf("creating browser bookmark: %w", err);
  }
  return Error();
}

Error BrowserBookmarkRepository::Update(const Context& ctx, const BrowserBookmarkModel& bookmark) {
  const BrowserBookmarkModel& b = bookmark;
  Result<sqldb::ExecResult> res =
      db_->Exec(ctx, kUpdateBookmark, b.title, b.url, b.normalized_url, b.favicon_url,
                OrNow(b.updated_at, db_->Now()), strings::TrimSpace(b.id));
  if (!res.ok()) return Errorf("updating browser bookmark: %w", res.error());
  // An update that matches no row succeeds in SQL, so the row count is what reveals an unknown id.
  // This error is returned unwrapped, unlike database failures.
  if (res->rows_affected != 1) return sqldb::ErrRecordNotFound();
  return Error();
}

Error BrowserBookmarkRepository::Delete(const Context& ctx, std::string_view id) {
  Result<sqldb::ExecResult> res = db_->Exec(ctx, kDeleteBookmark, strings::TrimSpace(id));
  if (!res.ok()) return Errorf("deleting browser bookmark: %w", res.error());
  if (res->rows_affected != 1) return sqldb::ErrRecordNotFound();
  return Error();
}

// Gives each id its index as sort_order: {"b", "a"} sets b to 0 and a to 1. An id listed twice
// ends at its later index, and bookmarks left out keep their old order value. An empty list
// changes nothing.
Error BrowserBookmarkRepository::Reorder(const Context& ctx, const std::vector<std::string>& ids) {
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    // Taken once, so all rows moved by one call carry the same updated_at.
    const Time now = tx.Now();
    for (size_t i = 0; i < ids.size(); ++i) {
      PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult res, tx.Exec(ctx, kSetOrder, static_cast<int64_t>(i),
                                                            now, strings::TrimSpace(ids[i])));
      // One unknown id fails the whole call. Returning the error from the callback, rather than
      // skipping the id, leaves it to Transaction to undo the positions already written.
      if (res.rows_affected != 1) return sqldb::ErrRecordNotFound();
    }
    return Error();
  });
  if (err) return Errorf("reordering browser bookmarks: %w", err);
  return Error();
}

Error BrowserBookmarkRepository::SeedDefaults(const Context& ctx, std::string_view seed_key,
                                              const std::vector<BrowserBookmarkModel>& defaults) {
  // Trimmed the same way as keys in AppSettingRepository, so the marker is an ordinary setting
  // there; clearing it lets the next call seed again.
  std::string key = strings::TrimSpaceCopy(seed_key);
  if (key.empty()) return Error("seeding default browser bookmarks: seed key is empty");
  Error err = Transaction(ctx, *db_, [&](sqldb::Handle& tx) -> Error {
    const Time now = tx.Now();
    // The marker goes in first and in the same transaction as the bookmarks. If it were committed
    // separately, a failed insert would leave the list unseeded and later calls would still stop
    // at the check below.
    PLUVO_ASSIGN_OR_RETURN(sqldb::ExecResult marker, tx.Exec(ctx, kInsertSeedMarker, key, now));
    // Seeded before: the user's list is theirs, even when they deleted every default.
    if (marker.rows_affected == 0) return Error();

    PLUVO_ASSIGN_OR_RETURN(std::vector<BrowserBookmarkModel> current, ListOn(ctx, tx));
    std::set<std::string> present;
    int64_t next_order = 0;
    for (size_t i = 0; i < current.size(); ++i) {
      present.insert(current[i].normalized_url);
      // Finds one past the highest sort_order in use. The first row sets the value outright
      // instead of competing with the initial 0, so negative orders work: -5 and -3 give -2, while
      // 0 and 4 give 5. An empty list starts at 0.
      next_order =
          i == 0 ? current[i].sort_order + 1 : std::max(next_order, current[i].sort_order + 1);
    }
    for (const BrowserBookmarkModel& d : defaults) {
      // Bookmarks are matched by normalized_url, so a default the user already has is skipped
      // without using up a position.
      if (present.count(d.normalized_url) != 0) continue;
      BrowserBookmarkModel row = d;
      // The default's own sort_order is ignored; defaults go after the existing rows in the order
      // given.
      row.sort_order = next_order;
      PLUVO_TRY(Insert(ctx, tx, row, now));
      // Also catches repeats within defaults. With A stored at order 4 and defaults A, B, B, only
      // the first B is inserted, at order 5.
      present.insert(row.normalized_url);
      ++next_order;
    }
    return Error();
  });
  if (err) return Errorf("seeding default browser bookmarks: %w", err);
  return Error();
}

}  // namespace pluvo::repository::settings
