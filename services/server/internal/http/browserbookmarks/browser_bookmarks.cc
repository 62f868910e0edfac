/*
 * Answers the bookmark requests by translating between HTTP and the bookmark service. A handler
 * first checks that there is a service, then reads the path id and the JSON body where the route
 * has them, calls the service and writes the result in the response envelope. The helpers that
 * read input write the error answer themselves, so an empty optional means that the handler must
 * just return. Failures of the service all pass through WriteBookmarkError, which keeps their
 * statuses in one place.
 */
#include "services/server/internal/http/browserbookmarks/browser_bookmarks.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"

namespace pluvo::http::browserbookmarks {
namespace {

namespace bb = service::browserbookmark;
using httpserver::Request;
using httpserver::ResponseWriter;

// Wraps the list so that the answer's data is an object with a "bookmarks" key and not a bare
// array.
struct BookmarkList {
  std::vector<bb::Bookmark> bookmarks;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("bookmarks", &BookmarkList::bookmarks));
};

// The JSON name is faviconUrl while the member is favicon_url; the field table ties the two. A
// field not listed here makes the request fail with 400.
struct BookmarkSaveRequest {
  std::string title;
  std::string url;
  std::string favicon_url;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("title", &BookmarkSaveRequest::title),
                      json::Field("url", &BookmarkSaveRequest::url),
                      json::Field("faviconUrl", &BookmarkSaveRequest::favicon_url));
};

struct BookmarkOrderRequest {
  std::vector<std::string> ids;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ids", &BookmarkOrderRequest::ids));
};

struct BookmarkTitleRequest {
  std::string title;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("title", &BookmarkTitleRequest::title));
};

struct BookmarkDeleted {
  bool deleted = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &BookmarkDeleted::deleted));
};

// The table is static, so it is built once, on the first error, and shared by later requests.
// Entries with only a status let the error's own text through, such as "invalid browser bookmark:
// url must be an HTTP or HTTPS address". The 503 entry replaces the text, so that a failing
// service reads the same as a missing one.
void WriteBookmarkError(Request& req, ResponseWriter& w, const Error& err) {
  static const response::ErrorTable table({
      {{bb::ErrInvalidBrowserBookmark, bb::ErrInvalidBrowserBookmarkOrder}, {.status = 400}},
      {bb::ErrBrowserBookmarkNotFound, {.status = 404}},
      {bb::ErrBrowserBookmarkUnavailable,
       {.status = 503, .message = std::string(kBookmarksUnavailableMessage)}},
  });
  table.Answer(req, w, err);
}

// Returns the parsed body, or nothing once a 400 has been written; a caller that wrote again would
// answer twice.
template <typename T>
std::optional<T> DecodeBody(Request& req, ResponseWriter& w) {
  // The limit has to be set before decoding, because decoding is what reads the body.
  req.SetBodyLimit(kMaxBookmarkBodyBytes);
  Result<T> body = request::DecodeJSON<T>(req);
  if (!body.ok()) {
    response::ErrorFromStatus(req, w, 400, body.error());
    return std::nullopt;
  }
  return std::move(body).value();
}

}  // namespace

BrowserBookmarks NewBrowserBookmarks(std::shared_ptr<const bb::BrowserBookmarkService> service) {
  return BrowserBookmarks(std::move(service));
}

void BrowserBookmarks::HandleList(Request& req, ResponseWriter& w) const {
  if (!service_) return response::Error(req, w, 503, kBookmarksUnavailableMessage);
  Result<std::vector<bb::Bookmark>> list = service_->List(req.Context());
  if (!list.ok()) return WriteBookmarkError(req, w, list.error());
  response::OK(req, w, BookmarkList{std::move(list).value()});
}

// The service is checked before the body is read, so a malformed request to an unavailable service
// gets 503 and not 400.
void BrowserBookmarks::HandleSave(Request& req, ResponseWriter& w) const {
  if (!service_) return response::Error(req, w, 503, kBookmarksUnavailableMessage);
  std::optional<BookmarkSaveRequest> body = DecodeBody<BookmarkSaveRequest>(req, w);
  if (!body) return;
  Result<bb::Bookmark> saved = service_->Save(
      req.Context(), {.title = body->title, .url = body->url, .favicon_url = body->favicon_url});
  if (!saved.ok()) return WriteBookmarkError(req, w, saved.error());
  response::OK(req, w, *saved);
}

void BrowserBookmarks::HandleReorder(Request& req, ResponseWriter& w) const {
  if (!service_) return response::Error(req, w, 503, kBookmarksUnavailableMessage);
  std::optional<BookmarkOrderRequest> body = DecodeBody<BookmarkOrderRequest>(req, w);
  if (!body) return;
  // The service hands back the whole list in its new order, so the client can redraw the bar
  // without a second request.
  Result<std::vector<bb::Bookmark>> list = service_->Reorder(req.Context(), body->ids);
  if (!list.ok()) return WriteBookmarkError(req, w, list.error());
  response::OK(req, w, BookmarkList{std::move(list).value()});
}

void BrowserBookmarks::HandleUpdateTitle(Request& req, ResponseWriter& w) const {
  if (!service_) return response::Error(req, w, 503, kBookmarksUnavailableMessage);
  // The id is checked before the body, so a request lacking both is refused for its id.
  std::optional<std::string> id = request::RequiredPathParam(req, w, "id", "id");
  if (!id) return;
  std::optional<BookmarkTitleRequest> body = DecodeBody<BookmarkTitleRequest>(req, w);
  if (!body) return;
  Result<bb::Bookmark> renamed = service_->UpdateTitle(req.Context(), *id, body->title);
  if (!renamed.ok()) return WriteBookmarkError(req, w, renamed.error());
  // Answers with the service's bookmark and not the requested title, since the two can differ: "
  // Renamed " comes back as "Renamed".
  response::OK(req, w, *renamed);
}

void BrowserBookmarks::HandleDelete(Request& req, ResponseWriter& w) const {
  if (!service_) return response::Error(req, w, 503, kBookmarksUnavailableMessage);
  std::optional<std::string> id = request::RequiredPathParam(req, w, "id", "id");
  if (!id) return;
  // An Error counts as true when it holds a failure, so success falls through to the fixed answer
  // {"deleted": true}.
  if (Error err = service_->Delete(req.Context(), *id)) return WriteBookmarkError(req, w, err);
  response::OK(req, w, BookmarkDeleted{});
}

}  // namespace pluvo::http::browserbookmarks
