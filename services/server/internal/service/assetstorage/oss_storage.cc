#include "services/server/internal/service/assetstorage/oss_storage.h"

#include <chrono>

#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/assetstorage/oss_signer.h"
#include "services/server/internal/service/assetstorage/s3_storage.h"
#include "services/server/internal/service/assetstorage/storage_error.h"

namespace pluvo::service::assetstorage {
namespace {

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kTransferTimeout{300};

}  // namespace

OSSStorage::OSSStorage(config::assetstorage::Config config,
                       std::shared_ptr<httpclient::Transport> transport)
    : config_(std::move(config)),
      endpoint_(cloud::ParseEndpoint(config_.endpoint)),
      client_(std::make_shared<httpclient::Client>(httpclient::ClientOptions{
          .timeout = kTransferTimeout, .transport = std::move(transport)})) {}

std::string OSSStorage::Backend() const { return config::assetstorage::kBackendOSS; }

domain::AssetObject OSSStorage::Reference(std::string_view key) const {
  return cloud::Reference(config::assetstorage::kBackendOSS, config_, key);
}

Result<std::string> OSSStorage::LocalPath(const domain::AssetObject&) const {
  return ErrCloudAssetNeedsLease;
}

std::string OSSStorage::ObjectURL(const domain::AssetObject& object) const {
  std::string key = signing::UriEncode(object.key, /*keep_slash=*/true);
  if (endpoint_->literal_host) {
    return endpoint_->scheme + "://" + endpoint_->host + "/" + config_.bucket + "/" + key;
  }
  return endpoint_->scheme + "://" + config_.bucket + "." + endpoint_->host + "/" + key;
}

httpclient::Request OSSStorage::Signed(std::string method, const domain::AssetObject& object,
                                       const signing::Params& query,
                                       httpclient::Headers headers) const {
  auto now = std::chrono::system_clock::now();
  headers.Set("x-oss-content-sha256", oss::kUnsignedPayload);
  headers.Set("x-oss-date", signing::CompactTime(now));
  oss::SignedRequest signed_request{
      .method = method, .bucket = config_.bucket, .key = object.key, .query = query};
  for (const auto& [name, value] : headers.entries()) {
    signed_request.headers.emplace_back(name, value);
  }
  headers.Set("Authorization",
              oss::Authorization(signed_request, {config_.access_key_id, config_.secret_access_key},
                                 config_.region, now));
  std::string url = ObjectURL(object);
  if (!query.empty()) url += "?" + signing::CanonicalQuery(query, /*bare_empty_names=*/true);
  httpclient::Request request{.method = std::move(method),
                              .url = std::move(url),
                              .headers = std::move(headers),
                              .connect_timeout = kConnectTimeout,
                              .follow_redirects = false};
  return request;
}

Error OSSStorage::Put(const Context& ctx, const domain::AssetObject& object, ReadSeeker& body,
                      int64_t size, std::string_view content_type) const {
  PLUVO_TRY(cloud::CheckObject(object, config::assetstorage::kBackendOSS, config_));
  if (!endpoint_.ok()) return StorageError("upload", endpoint_.error());
  PLUVO_TRY(cloud::MeasurePayload(ctx, body, size).error());
  httpclient::Headers headers;
  headers.Set("Content-Length", std::to_string(size));
  if (!content_type.empty()) headers.Set("Content-Type", std::string(content_type));
  headers.Set("x-oss-forbid-overwrite", "true");
  httpclient::Request request = Signed("PUT", object, {}, std::move(headers));
  cloud::AttachBody(ctx, body, size, &request);
  request.max_response_bytes = 64 * 1024;
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response,
                         cloud::Exchange(*client_, ctx, request, "upload"));
  if (response.status != 200) return StorageError("upload", cloud::StatusError(response.status));
  return Error();
}

Result<std::unique_ptr<ReadCloser>> OSSStorage::Open(const Context& ctx,
                                                     const domain::AssetObject& object) const {
  return OpenProcessed(ctx, object, "");
}

Result<std::unique_ptr<ReadCloser>> OSSStorage::OpenProcessed(const Context& ctx,
                                                              const domain::AssetObject& object,
                                                              std::string_view process) const {
  constexpr char kOperation[] = "read or process";
  PLUVO_TRY(cloud::CheckObject(object, config::assetstorage::kBackendOSS, config_));
  if (!endpoint_.ok()) return StorageError(kOperation, endpoint_.error());
  signing::Params query;
  if (!process.empty()) query.emplace_back("x-oss-process", std::string(process));
  httpclient::Request request = Signed("GET", object, query, {});
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<cloud::DownloadStream> stream,
                         cloud::StartDownload(client_, ctx, std::move(request), kOperation));
  if (stream->status() != 200) {
    int status = stream->status();
    (void)stream->Close();
    return StorageError(kOperation, cloud::StatusError(status));
  }
  return std::unique_ptr<ReadCloser>(std::move(stream));
}

Error OSSStorage::Remove(const Context& ctx, const domain::AssetObject& object) const {
  constexpr char kOperation[] = "remove incomplete upload";
  PLUVO_TRY(cloud::CheckObject(object, config::assetstorage::kBackendOSS, config_));
  if (!endpoint_.ok()) return StorageError(kOperation, endpoint_.error());
  httpclient::Request request = Signed("DELETE", object, {}, {});
  request.max_response_bytes = 64 * 1024;
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response,
                         cloud::Exchange(*client_, ctx, request, kOperation));
  if (response.status != 200 && response.status != 204) {
    return StorageError(kOperation, cloud::StatusError(response.status));
  }
  return Error();
}

Result<std::string> OSSStorage::AccessURL(const Context& ctx, const domain::AssetObject& object,
                                          std::string_view content_type,
                                          std::string_view content_disposition) const {
  PLUVO_TRY(cloud::CheckObject(object, config::assetstorage::kBackendOSS, config_));
  if (!endpoint_.ok()) return StorageError("sign", endpoint_.error());
  oss::SignedRequest request{.method = "GET", .bucket = config_.bucket, .key = object.key};
  if (!content_type.empty()) {
    request.query.emplace_back("response-content-type", std::string(content_type));
  }
  if (!content_disposition.empty()) {
    request.query.emplace_back("response-content-disposition", std::string(content_disposition));
  }
  if (!domain::AccountID(ctx).empty()) {
    request.query.emplace_back("response-cache-control", "private, no-store");
  }
  std::string query =
      oss::PresignedQuery(request, {config_.access_key_id, config_.secret_access_key},
                          config_.region, std::chrono::system_clock::now(), kPresignedURLLifetime);
  return ObjectURL(object) + "?" + query;
}

}  // namespace pluvo::service::assetstorage
