// S3Storage: asset objects in an S3-compatible object store, addressed path-style below a
// custom endpoint and signed with Signature Version 4. Uploads are conditional
// (If-None-Match: *), so an existing object is never replaced; reads stream the body.
//
//   PLUVO_ASSIGN_OR_RETURN(config, config::assetstorage::Normalize(config, web_mode));
//   auto store = std::make_unique<assetstorage::S3Storage>(config);
//   PLUVO_TRY(store->Put(ctx, store->Reference("library/a.png"), body, size, "image/png"));
#pragma once

#include <memory>
#include <string>

#include "packages/base/http_client.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"
#include "services/server/internal/service/assetstorage/cloud_transfer.h"

namespace pluvo::service::assetstorage {

// How long a presigned address stays valid.
inline constexpr std::chrono::seconds kPresignedURLLifetime{300};

class S3Storage final : public AssetStorage {
 public:
  // config must be normalised with backend "s3". transport replaces libcurl in tests.
  explicit S3Storage(config::assetstorage::Config config,
                     std::shared_ptr<httpclient::Transport> transport = nullptr);

  // Presigned GET whose answer carries the given content type and disposition, and
  // "private, no-store" caching when ctx carries an account.
  Result<std::string> AccessURL(const Context& ctx, const domain::AssetObject& object,
                                std::string_view content_type,
                                std::string_view content_disposition) const override;
  std::string Backend() const override;
  // Always ErrCloudAssetNeedsLease.
  Result<std::string> LocalPath(const domain::AssetObject& object) const override;
  Result<std::unique_ptr<ReadCloser>> Open(const Context& ctx,
                                           const domain::AssetObject& object) const override;
  Error Put(const Context& ctx, const domain::AssetObject& object, ReadSeeker& body, int64_t size,
            std::string_view content_type) const override;
  domain::AssetObject Reference(std::string_view key) const override;
  Error Remove(const Context& ctx, const domain::AssetObject& object) const override;

 private:
  // The request for an object with its path set, not yet signed.
  httpclient::Request NewRequest(std::string method, const domain::AssetObject& object,
                                 std::string* canonical_uri) const;
  void Sign(httpclient::Request* request, const std::string& canonical_uri,
            const std::string& payload_hash) const;

  config::assetstorage::Config config_;
  Result<cloud::Endpoint> endpoint_;
  std::shared_ptr<const httpclient::Client> client_;
};

}  // namespace pluvo::service::assetstorage
