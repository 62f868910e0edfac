// Storage: the handler group of /api/v1/settings/storage. The inventory answers the
// storage service's cached snapshot (refresh=true asks for a new scan); a preview plans
// a cleanup of cleanable categories and a cleanup executes a plan once. Without a storage
// service every route answers 503 "storage unavailable".
//
//   Storage group = NewStorage(storage_service);
//   api.Get("/settings/storage", [group](auto& req, auto& w) { group.HandleInventory(req, w); });
#pragma once

#include <cstddef>
#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/storage/service.h"

namespace pluvo::http::storage {

inline constexpr size_t kMaxStorageBodyBytes = 64 * 1024;

class Storage {
 public:
  explicit Storage(std::shared_ptr<service::storage::Service> service)
      : service_(std::move(service)) {}

  void HandleInventory(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePreview(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleCleanup(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<service::storage::Service> service_;
};

[[nodiscard]] Storage NewStorage(std::shared_ptr<service::storage::Service> service);

}  // namespace pluvo::http::storage
