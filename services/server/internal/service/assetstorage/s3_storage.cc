#include "services/server/internal/service/assetstorage/s3_storage.h"

#include <chrono>

#include "packages/base/crypto.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/assetstorage/sigv4.h"
#include "services/server/internal/service/assetstorage/storage_error.h"

namespace pluvo::service::assetstorage {
namespace {

constexpr char kService[] = "s3";
constexpr std::chrono::seconds kRequestTimeout{300};

}  // namespace

S3Storage::S3Storage(config::assetstorage::Config config,
                     std::shared_ptr<httpclient::Transport> transport)
    : config_(std::move(config)),
      endpoint_(cloud::ParseEndpoint(config_.endpoint)),
      client_(std::make_shared<httpclient::Client>(httpclient::ClientOptions{
          .timeout = kRequestTimeout, .transport = std::move(transport)})) {}

std::string S3Storage::Backend() const { return config::assetstorage::kBackendS3; }

domain::AssetObject S3Storage::Reference(std::string_view key) const {
  return cloud::Reference(config::assetstorage::kBackendS3, config_, key);
}

Result<std::string> S3Storage::LocalPath(const domain::AssetObject&) const {
  return ErrCloudAssetNeedsLease;
}

httpclient::Request S3Storage::NewRequest(std::string method, const domain::AssetObject& object,
                                          std::string* canonical_uri) const {
  *canonical_uri = "/" + signing::UriEncode(config_.bucket, false) + "/" +
                   signing::UriEncode(object.key, /*keep_slash=*/true);
  httpclient::Request request{.method = std::move(method),
                              .url = endpoint_->scheme + "://" + endpoint_->host + *canonical_uri,
                              .follow_redirects = false};
  request.headers.Set("Host", endpoint_->host);
  return request;
}

void S3Storage::Sign(httpclient::Request* request, const std::string& canonical_uri,
                     const std::string& payload_hash) const {
  auto now = std::chrono::system_clock::now();
  request->headers.Set("X-Amz-Content-Sha256", payload_hash);
  request->headers.Set("X-Amz-Date", signing::CompactTime(now));
  sigv4::Request signed_request{
      .method = request->method, .canonical_uri = canonical_uri, .payload_hash = payload_hash};
  for (const auto& [name, value] : request->headers.entries()) {
    signed_request.headers.emplace_back(name, value);
  }
  request->headers.Set(
      "Authorization",
      sigv4::Authorization(signed_request, {config_.access_key_id, config_.secret_access_key},
                           {config_.region, kService}, now));
}

Error S3Storage::Put(const Context& ctx, const domain::AssetObject& object, ReadSeeker& body,
                     int64_t size, std::string_view content_type) const {
  PLUVO_TRY(cloud::CheckObject(object, config::assetstorage::kBackendS3, config_));
  if (!endpoint_.ok()) return StorageError("upload", endpoint_.error());
  PLUVO_ASSIGN_OR_RETURN(cloud::Payload payload, cloud::MeasurePayload(ctx, body, size));
  std::string canonical_uri;
  httpclient::Request request = NewRequest("PUT", object, &canonical_uri);
  request.headers.Set("Content-Length", std::to_string(size));
  if (!content_type.empty()) request.headers.Set("Content-Type", std::string(content_type));
  request.headers.Set("If-None-Match", "*");
  Sign(&request, canonical_uri, payload.sha256_hex);
  cloud::AttachBody(ctx, body, size, &request);
  request.max_response_bytes = 64 * 1024;
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response,
                         cloud::Exchange(*client_, ctx, request, "upload"));
  if (response.status != 200) return StorageError("upload", cloud::StatusError(response.status));
  return Error();
}

Result<std::unique_ptr<ReadCloser>> S3Storage::Open(const Context& ctx,
                                                    const domain::AssetObject& object) const {
  PLUVO_TRY(cloud::CheckObject(object, config::assetstorage::kBackendS3, config_));
  if (!endpoint_.ok()) return StorageError("read", endpoint_.error());
  std::string canonical_uri;
  httpclient::Request request = NewRequest("GET", object, &canonical_uri);
  Sign(&request, canonical_uri, crypto::Sha256Hex(""));
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<cloud::DownloadStream> stream,
                         cloud::StartDownload(client_, ctx, std::move(request), "read"));
  if (stream->status() != 200) {
    int status = stream->status();
    (void)stream->Close();
    return StorageError("read", cloud::StatusError(status));
  }
  return std::unique_ptr<ReadCloser>(std::move(stream));
}

Error S3Storage::Remove(const Context& ctx, const domain::AssetObject& object) const {
  constexpr char kOperation[] = "remove incomplete upload";
  PLUVO_TRY(cloud::CheckObject(object, config::assetstorage::kBackendS3, config_));
  if (!endpoint_.ok()) return StorageError(kOperation, endpoint_.error());
  std::string canonical_uri;
  httpclient::Request request = NewRequest("DELETE", object, &canonical_uri);
  Sign(&request, canonical_uri, crypto::Sha256Hex(""));
  request.max_response_bytes = 64 * 1024;
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response,
                         cloud::Exchange(*client_, ctx, request, kOperation));
  if (response.status != 200 && response.status != 204) {
    return StorageError(kOperation, cloud::StatusError(response.status));
  }
  return Error();
}

Result<std::string> S3Storage::AccessURL(const Context& ctx, const domain::AssetObject& object,
                                         std::string_view content_type,
                                         std::string_view content_disposition) const {
  PLUVO_TRY(cloud::CheckObject(object, config::assetstorage::kBackendS3, config_));
  if (!endpoint_.ok()) return StorageError("sign", endpoint_.error());
  std::string canonical_uri;
  httpclient::Request base = NewRequest("GET", object, &canonical_uri);
  sigv4::Request request{.method = "GET",
                         .canonical_uri = canonical_uri,
                         .headers = {{"host", endpoint_->host}},
                         .payload_hash = sigv4::kUnsignedPayload};
  if (!content_type.empty()) {
    request.query.emplace_back("response-content-type", std::string(content_type));
  }
  if (!content_disposition.empty()) {
    request.query.emplace_back("response-content-disposition", std::string(content_disposition));
  }
  if (!domain::AccountID(ctx).empty()) {
    request.query.emplace_back("response-cache-control", "private, no-store");
  }
  std::string query = sigv4::PresignedQuery(
      request, {config_.access_key_id, config_.secret_access_key}, {config_.region, kService},
      std::chrono::system_clock::now(), kPresignedURLLifetime);
  return base.url + "?" + query;
}

}  // namespace pluvo::service::assetstorage
