// The bookmark bar of the desktop shell's embedded browser: the record callers see, the
// store the service reads and writes through, and the operations the HTTP handlers call.
// A bookmark is identified by its normalised address; saving an address that is already
// bookmarked updates that bookmark.
//
//   PLUVO_ASSIGN_OR_RETURN(Bookmark b, service.Save(ctx, {.title = "Docs", .url = url}));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<Bookmark> all, service.Reorder(ctx, ids));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/settings/browser_bookmark_repository.h"
#include "services/server/internal/repository/settings/models.h"

namespace pluvo::service::browserbookmark {

inline const Error ErrInvalidBrowserBookmark =
    Sentinel("invalid browser bookmark", ErrorKind::kInvalidInput);
inline const Error ErrInvalidBrowserBookmarkOrder =
    Sentinel("invalid browser bookmark order", ErrorKind::kInvalidInput);
inline const Error ErrBrowserBookmarkNotFound =
    Sentinel("browser bookmark not found", ErrorKind::kNotFound);
inline const Error ErrBrowserBookmarkUnavailable =
    Sentinel("browser bookmark service is unavailable", ErrorKind::kUnavailable);

inline constexpr size_t kMaxTitleRunes = 120;
inline constexpr size_t kMaxURLBytes = 4096;
// The app setting that records that the defaults were seeded.
inline constexpr std::string_view kDefaultsSeedKey = "browser_bookmarks.defaults.v1";

struct Bookmark {
  std::string id;
  std::string title;
  std::string url;
  std::string favicon_url;
  int64_t sort_order = 0;
  Time created_at;
  Time updated_at;

  bool operator==(const Bookmark&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Bookmark::id), json::Field("title", &Bookmark::title),
                      json::Field("url", &Bookmark::url),
                      json::Field("faviconUrl", &Bookmark::favicon_url, json::kOmitEmpty),
                      json::Field("sortOrder", &Bookmark::sort_order),
                      json::Field("createdAt", &Bookmark::created_at),
                      json::Field("updatedAt", &Bookmark::updated_at));
};

struct SaveInput {
  std::string title;
  std::string url;
  std::string favicon_url;  // optional
};

// Where the rows live: the settings database's bookmark repository in the application,
// whose errors the service wraps with its own context phrases.
class Repository {
 public:
  using Row = repository::settings::BrowserBookmarkModel;
  virtual ~Repository() = default;
  [[nodiscard]] virtual Error Create(const Context& ctx, const Row& row) = 0;
  [[nodiscard]] virtual Error Delete(const Context& ctx, std::string_view id) = 0;
  // Ordered by sort order, creation time and id.
  [[nodiscard]] virtual Result<std::vector<Row>> List(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Reorder(const Context& ctx, const std::vector<std::string>& ids) = 0;
  [[nodiscard]] virtual Error SeedDefaults(const Context& ctx, std::string_view key,
                                           const std::vector<Row>& rows) = 0;
  [[nodiscard]] virtual Error Update(const Context& ctx, const Row& row) = 0;
};

// The settings database's repository behind the Repository interface.
[[nodiscard]] std::shared_ptr<Repository> SettingsRepository(
    std::shared_ptr<repository::settings::BrowserBookmarkRepository> repo);

// What the bookmark endpoints call.
class BrowserBookmarkService {
 public:
  virtual ~BrowserBookmarkService() = default;
  [[nodiscard]] virtual Error Delete(const Context& ctx, std::string_view id) const = 0;
  [[nodiscard]] virtual Result<std::vector<Bookmark>> List(const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<std::vector<Bookmark>> Reorder(
      const Context& ctx, const std::vector<std::string>& ids) const = 0;
  [[nodiscard]] virtual Result<Bookmark> Save(const Context& ctx, const SaveInput& input) const = 0;
  [[nodiscard]] virtual Result<Bookmark> UpdateTitle(const Context& ctx, std::string_view id,
                                                     std::string_view title) const = 0;
};

}  // namespace pluvo::service::browserbookmark
