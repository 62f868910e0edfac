// BrowserDownloads: the handlers of the browser hand-over at the root of /api/v1. The
// desktop shell uploads each file its embedded browser downloaded (PUT
// /desktop-transfers/:id); the web client chooses the destination (PUT
// /browser-downloads/:id), lists the downloads, retries and deletes them.
//
//   BrowserDownloads group = NewBrowserDownloads(service);
//   api.Put("/desktop-transfers/:id",
//           [group](auto& req, auto& w) { group.HandleTransfer(req, w); });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/browserdownload/service.h"

namespace pluvo::http::assets {

// The largest transfer file, and the body that carries it with its form around it.
inline constexpr int64_t kMaxTransferFileBytes = int64_t{2} << 30;
inline constexpr int64_t kMaxTransferBodyBytes = kMaxTransferFileBytes + (64 << 10);

class BrowserDownloads {
 public:
  explicit BrowserDownloads(std::shared_ptr<service::browserdownload::Service> service)
      : service_(std::move(service)) {}

  void HandleTransfer(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleList(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePrepare(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleImport(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDelete(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<service::browserdownload::Service> service_;
};

[[nodiscard]] BrowserDownloads NewBrowserDownloads(
    std::shared_ptr<service::browserdownload::Service> service);

}  // namespace pluvo::http::assets
