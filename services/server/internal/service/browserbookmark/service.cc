/*
 * Carries out the bookmark operations by checking readiness, cleaning the input, listing the rows,
 * deciding from that list and then writing at most one change through the repository. Results are
 * built from the rows in hand, not from a second read. Only List seeds the defaults; the other
 * operations read the repository directly. Because the list can be out of date by the time of the
 * write, update and delete errors pass through WriteError.
 */
#include "services/server/internal/service/browserbookmark/service.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/service/browserbookmark/normalize.h"

namespace pluvo::service::browserbookmark {
namespace {

// Leaves out normalized_url, which serves matching and is not part of what callers see.
Bookmark FromRow(const Repository::Row& row) {
  return Bookmark{.id = row.id,
                  .title = row.title,
                  .url = row.url,
                  .favicon_url = row.favicon_url,
                  .sort_order = row.sort_order,
                  .created_at = row.created_at,
                  .updated_at = row.updated_at};
}

// The pointer refers into rows, so it holds only while that vector is alive and unchanged; null
// means no such id.
const Repository::Row* FindByID(const std::vector<Repository::Row>& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

// A row that went between the listing and the write was deleted by a concurrent caller:
// for this caller it is not there, rather than a server fault.
Error WriteError(std::string_view phrase, const Error& err) {
  if (Is(err, sqldb::ErrRecordNotFound())) return ErrBrowserBookmarkNotFound;
  return Errorf("%s: %w", phrase, err);
}

}  // namespace

// Accepts missing parts without complaint; Ready reports them on each call instead.
Service::Service(std::shared_ptr<Repository> repo, std::function<std::string()> new_id,
                 Error init_err)
    : init_err_(std::move(init_err)), new_id_(std::move(new_id)), repo_(std::move(repo)) {}

// Missing parts give the bare sentinel, while an assembly failure adds its text after it. Every
// public operation calls this first, since the code after it uses repo_ without a null check.
Error Service::Ready() const {
  if (!repo_ || !new_id_) return ErrBrowserBookmarkUnavailable;
  if (init_err_) return Errorf("%w: %v", ErrBrowserBookmarkUnavailable, init_err_);
  return Error();
}

Result<std::vector<Bookmark>> Service::List(const Context& ctx) const {
  PLUVO_TRY(Ready());
  // Runs on every listing, and before the read so that a first listing already includes the
  // defaults. The key is what lets the repository tell a store that was seeded before, so a
  // deleted default does not return.
  if (Error err = repo_->SeedDefaults(ctx, kDefaultsSeedKey, DefaultBookmarkModels())) {
    return Errorf("initializing default browser bookmarks: %w", err);
  }
  Result<std::vector<Repository::Row>> rows = repo_->List(ctx);
  if (!rows.ok()) return Errorf("listing browser bookmarks: %w", rows.error());
  std::vector<Bookmark> out;
  out.reserve(rows->size());
  for (const Repository::Row& row : *rows) out.push_back(FromRow(row));
  return out;
}

// Updates the bookmark that has the same normalised address, or else creates one at the end of the
// bar. All three inputs are checked before the repository is touched, so a refused save leaves the
// rows alone.
Result<Bookmark> Service::Save(const Context& ctx, const SaveInput& input) const {
  PLUVO_TRY(Ready());
  PLUVO_ASSIGN_OR_RETURN(std::string title, NormalizeTitle(input.title));
  PLUVO_ASSIGN_OR_RETURN(std::string url, NormalizeHTTPURL(input.url, false));
  PLUVO_ASSIGN_OR_RETURN(std::string favicon, NormalizeHTTPURL(input.favicon_url, true));
  Result<std::vector<Repository::Row>> rows = repo_->List(ctx);
  if (!rows.ok()) return Errorf("loading browser bookmarks before save: %w", rows.error());
  const Time now = Time::Now();

  for (const Repository::Row& existing : *rows) {
    if (existing.normalized_url != url) continue;
    // Starting from a copy keeps the id, position, creation time and normalized_url, which already
    // equals url.
    Repository::Row row = existing;
    row.title = title;
    row.url = url;
    // A blank icon address means none was given, so the stored one stays.
    if (!favicon.empty()) row.favicon_url = favicon;
    row.updated_at = now;
    if (Error err = repo_->Update(ctx, row)) return WriteError("updating browser bookmark", err);
    return FromRow(row);
  }

  // Asked for only when the address is new, so an update uses up no id.
  const std::string id = strings::TrimSpaceCopy(new_id_());
  if (id.empty()) return Errorf("%w: generated id is empty", ErrInvalidBrowserBookmark);
  int64_t order = 0;
  // One past the highest position: rows at 0, 1 and 4 give 5, and an empty store gives 0.
  for (const Repository::Row& r : *rows) order = std::max(order, r.sort_order + 1);
  Repository::Row row{.id = id,
                      .title = title,
                      .url = url,
                      .normalized_url = url,
                      .favicon_url = favicon,
                      .sort_order = order,
                      .created_at = now,
                      .updated_at = now};
  // If a concurrent caller has just created the same address, the database's unique index refuses
  // this row and the save fails here.
  if (Error err = repo_->Create(ctx, row)) return Errorf("creating browser bookmark: %w", err);
  return FromRow(row);
}

// Accepts only a complete permutation of the stored ids. Equal length, every id known and none
// repeated together prove that; for rows a, b and c, "a, b" fails on length, "a, a, b" on the
// second a, and "a, b, x" on the lookup.
Result<std::vector<Bookmark>> Service::Reorder(const Context& ctx,
                                               const std::vector<std::string>& ids) const {
  PLUVO_TRY(Ready());
  Result<std::vector<Repository::Row>> rows = repo_->List(ctx);
  if (!rows.ok()) return Errorf("loading browser bookmarks before reorder: %w", rows.error());
  if (ids.size() != rows->size()) return ErrInvalidBrowserBookmarkOrder;
  std::vector<std::string> trimmed;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    // Trimmed before the duplicate check, so "a" and " a" count as the same id.
    std::string id = strings::TrimSpaceCopy(raw);
    if (FindByID(*rows, id) == nullptr || !seen.insert(id).second) {
      return ErrInvalidBrowserBookmarkOrder;
    }
    trimmed.push_back(std::move(id));
  }
  if (Error err = repo_->Reorder(ctx, trimmed)) {
    return Errorf("reordering browser bookmarks: %w", err);
  }
  std::vector<Bookmark> out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    // The lookup can't return null, since each id was found above and rows has not changed.
    // Position i replaces the old sort order; the other fields are as read before the write.
    Bookmark b = FromRow(*FindByID(*rows, trimmed[i]));
    b.sort_order = static_cast<int64_t>(i);
    out.push_back(std::move(b));
  }
  return out;
}

// The title is checked before the lookup, so a blank title with an unknown id is reported as
// invalid rather than not found.
Result<Bookmark> Service::UpdateTitle(const Context& ctx, std::string_view raw_id,
                                      std::string_view raw_title) const {
  PLUVO_TRY(Ready());
  const std::string id = strings::TrimSpaceCopy(raw_id);
  PLUVO_ASSIGN_OR_RETURN(std::string title, NormalizeTitle(raw_title));
  Result<std::vector<Repository::Row>> rows = repo_->List(ctx);
  if (!rows.ok()) return Errorf("loading browser bookmarks before update: %w", rows.error());
  const Repository::Row* found = FindByID(*rows, id);
  if (found == nullptr) return ErrBrowserBookmarkNotFound;
  Repository::Row row = *found;
  row.title = std::move(title);
  row.updated_at = Time::Now();
  if (Error err = repo_->Update(ctx, row)) {
    return WriteError("updating browser bookmark title", err);
  }
  return FromRow(row);
}

// Looks the id up first so that an unknown one is reported as not found without attempting a
// write; WriteError gives the same answer if the row goes in between.
Error Service::Delete(const Context& ctx, std::string_view raw_id) const {
  PLUVO_TRY(Ready());
  const std::string id = strings::TrimSpaceCopy(raw_id);
  Result<std::vector<Repository::Row>> rows = repo_->List(ctx);
  if (!rows.ok()) return Errorf("loading browser bookmarks before delete: %w", rows.error());
  if (FindByID(*rows, id) == nullptr) return ErrBrowserBookmarkNotFound;
  if (Error err = repo_->Delete(ctx, id)) return WriteError("deleting browser bookmark", err);
  return Error();
}

}  // namespace pluvo::service::browserbookmark
