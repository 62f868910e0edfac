// BrowserBookmarkRepository: the embedded browser's bookmarks (`browser_bookmarks`),
// behind the bookmark service. Lists come in the order sort_order, created_at, id. The
// default bookmarks are seeded once per database: a marker row in `app_settings` records
// the seeding, so a user who deletes the defaults never gets them back.
//
//   settings::BrowserBookmarkRepository bookmarks(db);
//   PLUVO_TRY(bookmarks.SeedDefaults(ctx, "browser_bookmarks.defaults.v1", defaults));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<settings::BrowserBookmarkModel> rows, bookmarks.List(ctx));
//   PLUVO_TRY(bookmarks.Reorder(ctx, {"b", "a"}));   // all or nothing
//
// Update and Delete of an id that has no row fail with sqldb::ErrRecordNotFound() itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/settings/models.h"

namespace pluvo::repository::settings {

class BrowserBookmarkRepository {
 public:
  explicit BrowserBookmarkRepository(std::shared_ptr<sqldb::Handle> db);

  // Inserts the row as given (a zero time becomes now); a second bookmark with the same
  // normalised URL is refused ("creating browser bookmark: %w").
  [[nodiscard]] Error Create(const Context& ctx, const BrowserBookmarkModel& bookmark);
  // Deletes the row of the trimmed id ("deleting browser bookmark: %w").
  [[nodiscard]] Error Delete(const Context& ctx, std::string_view id);
  [[nodiscard]] Result<std::vector<BrowserBookmarkModel>> List(const Context& ctx) const;
  // Gives the ids sort_order 0, 1, ... in one transaction; an id without a row undoes
  // everything ("reordering browser bookmarks: %w"). Other rows keep their order values.
  [[nodiscard]] Error Reorder(const Context& ctx, const std::vector<std::string>& ids);
  // Inserts the defaults whose normalised URL is not bookmarked yet, after the highest
  // sort_order, unless the trimmed seed key was seeded before. All or nothing
  // ("seeding default browser bookmarks: %w").
  [[nodiscard]] Error SeedDefaults(const Context& ctx, std::string_view seed_key,
                                   const std::vector<BrowserBookmarkModel>& defaults);
  // Replaces title, url, normalized_url, favicon_url and updated_at of the trimmed id's
  // row; sort_order and created_at stay ("updating browser bookmark: %w").
  [[nodiscard]] Error Update(const Context& ctx, const BrowserBookmarkModel& bookmark);

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::settings
