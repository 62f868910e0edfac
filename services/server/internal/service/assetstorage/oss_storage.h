// OSSStorage: asset objects in an OSS bucket, signed with OSS signature version 4.
// Uploads forbid overwriting (x-oss-forbid-overwrite: true), so an existing object is
// never replaced; OpenProcessed downloads the result of an image or media processing
// instruction applied by the service instead of the object itself.
//
//   auto store = std::make_unique<assetstorage::OSSStorage>(normalised_config);
//   PLUVO_ASSIGN_OR_RETURN(auto info, store->OpenProcessed(ctx, object, "image/info"));
#pragma once

#include <memory>
#include <string>

#include "packages/base/http_client.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"
#include "services/server/internal/service/assetstorage/cloud_transfer.h"
#include "services/server/internal/service/assetstorage/request_signing.h"

namespace pluvo::service::assetstorage {

class OSSStorage final : public AssetStorage {
 public:
  // config must be normalised with backend "oss". transport replaces libcurl in tests.
  explicit OSSStorage(config::assetstorage::Config config,
                      std::shared_ptr<httpclient::Transport> transport = nullptr);

  Result<std::string> AccessURL(const Context& ctx, const domain::AssetObject& object,
                                std::string_view content_type,
                                std::string_view content_disposition) const override;
  std::string Backend() const override;
  // Always ErrCloudAssetNeedsLease.
  Result<std::string> LocalPath(const domain::AssetObject& object) const override;
  Result<std::unique_ptr<ReadCloser>> Open(const Context& ctx,
                                           const domain::AssetObject& object) const override;
  // The object processed by the service with the instruction (for example "image/info");
  // failures are "asset storage read or process failed".
  [[nodiscard]] Result<std::unique_ptr<ReadCloser>> OpenProcessed(const Context& ctx,
                                                                  const domain::AssetObject& object,
                                                                  std::string_view process) const;
  Error Put(const Context& ctx, const domain::AssetObject& object, ReadSeeker& body, int64_t size,
            std::string_view content_type) const override;
  domain::AssetObject Reference(std::string_view key) const override;
  Error Remove(const Context& ctx, const domain::AssetObject& object) const override;

 private:
  // The object's address: virtual-hosted, or path-style when the endpoint is an address
  // that cannot carry the bucket in its name.
  std::string ObjectURL(const domain::AssetObject& object) const;
  httpclient::Request Signed(std::string method, const domain::AssetObject& object,
                             const signing::Params& query, httpclient::Headers headers) const;

  config::assetstorage::Config config_;
  Result<cloud::Endpoint> endpoint_;
  std::shared_ptr<const httpclient::Client> client_;
};

}  // namespace pluvo::service::assetstorage
