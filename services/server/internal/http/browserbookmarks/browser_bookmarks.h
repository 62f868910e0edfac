// BrowserBookmarks: the handler group of /api/v1/browser-bookmarks, the bookmark bar of
// the desktop shell's embedded browser: list, save (an address already kept is updated),
// reorder, rename and delete. Without a bookmark service every route answers 503.
//
//   BrowserBookmarks group = NewBrowserBookmarks(bookmark_service);
//   api.Get("/browser-bookmarks", [group](auto& req, auto& w) { group.HandleList(req, w); });
#pragma once

#include <cstddef>
#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/browserbookmark/bookmark.h"

namespace pluvo::http::browserbookmarks {

inline constexpr size_t kMaxBookmarkBodyBytes = 1024 * 1024;
inline constexpr std::string_view kBookmarksUnavailableMessage = "收藏夹服务暂时不可用";

class BrowserBookmarks {
 public:
  explicit BrowserBookmarks(
      std::shared_ptr<const service::browserbookmark::BrowserBookmarkService> service)
      : service_(std::move(service)) {}

  void HandleList(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleSave(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleReorder(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUpdateTitle(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDelete(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::browserbookmark::BrowserBookmarkService> service_;
};

[[nodiscard]] BrowserBookmarks NewBrowserBookmarks(
    std::shared_ptr<const service::browserbookmark::BrowserBookmarkService> service);

}  // namespace pluvo::http::browserbookmarks
