/*
 * Adapts the settings database's bookmark repository to the interface the service depends on. Each
 * call is forwarded with its arguments and result unchanged; error wording is left to the service.
 */
#include <memory>
#include <utility>

#include "services/server/internal/service/browserbookmark/bookmark.h"

namespace pluvo::service::browserbookmark {
namespace {

// Shares ownership of the wrapped repository, so that stays alive as long as the store does. Its
// methods use the pointer unchecked and rely on SettingsRepository to refuse null.
class SettingsBookmarkStore final : public Repository {
 public:
  explicit SettingsBookmarkStore(std::shared_ptr<repository::settings::BrowserBookmarkRepository> r)
      : repo_(std::move(r)) {}
  Error Create(const Context& ctx, const Row& row) override { return repo_->Create(ctx, row); }
  Error Delete(const Context& ctx, std::string_view id) override { return repo_->Delete(ctx, id); }
  Result<std::vector<Row>> List(const Context& ctx) override { return repo_->List(ctx); }
  Error Reorder(const Context& ctx, const std::vector<std::string>& ids) override {
    return repo_->Reorder(ctx, ids);
  }
  Error SeedDefaults(const Context& ctx, std::string_view key,
                     const std::vector<Row>& rows) override {
    return repo_->SeedDefaults(ctx, key, rows);
  }
  Error Update(const Context& ctx, const Row& row) override { return repo_->Update(ctx, row); }

 private:
  std::shared_ptr<repository::settings::BrowserBookmarkRepository> repo_;
};

}  // namespace

std::shared_ptr<Repository> SettingsRepository(
    std::shared_ptr<repository::settings::BrowserBookmarkRepository> repo) {
  // Null stays null so that the service's readiness check sees it; a store wrapped around null
  // would pass that check and fail on its first call.
  if (!repo) return nullptr;
  return std::make_shared<SettingsBookmarkStore>(std::move(repo));
}

}  // namespace pluvo::service::browserbookmark
