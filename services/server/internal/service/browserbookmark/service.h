// Service: the bookmark rules over a Repository. It holds no state and takes no lock:
// every operation lists the rows and then writes, and the settings database arbitrates
// between concurrent writers (its unique index refuses a second row for one address).
// The first listing of a settings store seeds the six default bookmarks, once.
//
//   Service bookmarks(SettingsRepository(settings_repos.browser_bookmarks),
//                     [] { return id::MustRandomID("bookmark"); }, Error());
//   PLUVO_ASSIGN_OR_RETURN(std::vector<Bookmark> bar, bookmarks.List(ctx));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/service/browserbookmark/bookmark.h"

namespace pluvo::service::browserbookmark {

// The six default bookmarks, in bar order, without sort order or times.
[[nodiscard]] std::vector<Repository::Row> DefaultBookmarkModels();

class Service final : public BrowserBookmarkService {
 public:
  // init_err, when set, is an assembly failure that every operation reports as unavailable.
  Service(std::shared_ptr<Repository> repo, std::function<std::string()> new_id, Error init_err);

  Error Delete(const Context& ctx, std::string_view id) const override;
  Result<std::vector<Bookmark>> List(const Context& ctx) const override;
  Result<std::vector<Bookmark>> Reorder(const Context& ctx,
                                        const std::vector<std::string>& ids) const override;
  Result<Bookmark> Save(const Context& ctx, const SaveInput& input) const override;
  Result<Bookmark> UpdateTitle(const Context& ctx, std::string_view id,
                               std::string_view title) const override;

 private:
  Error Ready() const;

  Error init_err_;
  std::function<std::string()> new_id_;
  std::shared_ptr<Repository> repo_;
};

}  // namespace pluvo::service::browserbookmark
