/*
 * Carries out asset operations on S3 or OSS over HTTP, taking what differs between them from
 * protocol_. An object is first checked against the settings, AddressOf then gives its URL, host
 * and path, Signed signs a request for exactly those, and client_ sends it. AccessURL stops short
 * of sending and returns a presigned link. A bad endpoint does not fail construction: endpoint_
 * keeps the error, and the operations test it before they reach AddressOf, which dereferences it
 * unchecked.
 */
#include "services/server/internal/service/assetstorage/object_store.h"

#include <chrono>

#include "packages/base/crypto.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/assetstorage/storage_error.h"

namespace pluvo::service::assetstorage {
namespace {

// The client's default for its requests; CheckAccess sets the shorter kCheckTimeout on its own.
constexpr std::chrono::seconds kTransferTimeout{300};
// Answers to uploads and removals carry no more than a short status document.
constexpr int64_t kMaxAnswerBytes = 64 * 1024;
// The start-up check gives up on an endpoint that does not answer by then.
constexpr std::chrono::seconds kCheckTimeout{10};
// Below the configured prefix, and never the key of a library asset.
constexpr char kCheckKey[] = "storage-check/absent";

// The <Code> of an error document of S3 or OSS, else empty.
std::string ErrorCode(const std::string& body) {
  // A plain text search, not an XML parse. In "<Code>NoSuchKey</Code>" open is 0, begin 6 and
  // close 15, which gives the 9 characters between. A code without its closing tag or longer than
  // 64 characters counts as none.
  const size_t open = body.find("<Code>");
  if (open == std::string::npos) return "";
  const size_t begin = open + 6;
  const size_t close = body.find("</Code>", begin);
  if (close == std::string::npos || close - begin > 64) return "";
  return body.substr(begin, close - begin);
}

}  // namespace

// The config parameter is moved from, so credentials, scope and endpoint are read from config_.
// That relies on config_ and protocol_ being declared before them in the class, since members are
// initialised in declaration order.
ObjectStore::ObjectStore(const ObjectStoreProtocol& protocol, config::assetstorage::Config config,
                         std::shared_ptr<httpclient::Transport> transport)
    : protocol_(protocol),
      config_(std::move(config)),
      credentials_{config_.access_key_id, config_.secret_access_key},
      scope_{config_.region, protocol_.signer->service},
      endpoint_(cloud::ParseEndpoint(config_.endpoint)),
      client_(std::make_shared<httpclient::Client>(httpclient::ClientOptions{
          .timeout = kTransferTimeout, .transport = std::move(transport)})) {}

std::string ObjectStore::Backend() const { return protocol_.backend; }

domain::AssetObject ObjectStore::Reference(std::string_view key) const {
  return cloud::Reference(protocol_.backend, config_, key);
}

Result<std::string> ObjectStore::LocalPath(const domain::AssetObject&) const {
  return ErrCloudAssetNeedsLease;
}

// Puts the bucket in the host or in the path. For bucket "media" and key "a.png", virtual hosting
// gives the host "media." plus the endpoint's and the path "/a.png"; otherwise the endpoint's host
// stays and the path is "/media/a.png". A literal host cannot take a bucket name in front, so it
// gets the second form even under virtual hosting.
ObjectStore::Address ObjectStore::AddressOf(const domain::AssetObject& object) const {
  std::string key = EscapeUnreserved(object.key, /*keep_slash=*/true);
  if (protocol_.addressing == Addressing::kVirtualHosted && !endpoint_->literal_host) {
    std::string host = config_.bucket + "." + endpoint_->host;
    return {.url = endpoint_->scheme + "://" + host + "/" + key, .host = host, .path = "/" + key};
  }
  std::string bucket = protocol_.addressing == Addressing::kPathStyle
                           ? EscapeUnreserved(config_.bucket)
                           : config_.bucket;
  std::string path = "/" + bucket + "/" + key;
  return {.url = endpoint_->scheme + "://" + endpoint_->host + path,
          .host = endpoint_->host,
          .path = path};
}

// Carries the name twice: canonical_uri is the escaped path as the URL has it, key the unescaped
// one.
signing::Request ObjectStore::ToSign(std::string method, const domain::AssetObject& object,
                                     const Address& address) const {
  return {.method = std::move(method),
          .canonical_uri = address.path,
          .bucket = config_.bucket,
          .key = object.key};
}

httpclient::Request ObjectStore::Signed(std::string method, const domain::AssetObject& object,
                                        const signing::Params& query, signing::Params headers,
                                        std::string body_sha256_hex) const {
  Address address = AddressOf(object);
  signing::Request to_sign = ToSign(method, object, address);
  to_sign.query = query;
  to_sign.headers = std::move(headers);
  to_sign.payload_hash = std::move(body_sha256_hex);
  // The signer gets the same path and host that the request uses; changing either afterwards would
  // invalidate the signature. Redirects are not followed for the same reason.
  std::string authorization = protocol_.signer->sign(to_sign, address.host, credentials_, scope_,
                                                     std::chrono::system_clock::now());
  httpclient::Request request{.method = std::move(method),
                              .url = std::move(address.url),
                              .connect_timeout = protocol_.connect_timeout,
                              .follow_redirects = false};
  // Copied after signing, from the request the signer worked on, so headers it may have added are
  // sent too.
  for (auto& [name, value] : to_sign.headers) request.headers.Add(name, std::move(value));
  request.headers.Set("Authorization", std::move(authorization));
  // A name without value stays bare, as the signature's canonical query writes it.
  if (!query.empty()) {
    request.url += "?" + signing::CanonicalQuery(query, /*bare_empty_names=*/true);
  }
  return request;
}

Error ObjectStore::Put(const Context& ctx, const domain::AssetObject& object, ReadSeeker& body,
                       int64_t size, std::string_view content_type) const {
  PLUVO_TRY(cloud::CheckObject(object, protocol_.backend, config_));
  if (!endpoint_.ok()) return StorageError("upload", endpoint_.error());
  // The digest is part of what is signed, so the body is measured before Signed and attached only
  // after it.
  PLUVO_ASSIGN_OR_RETURN(cloud::Payload payload, cloud::MeasurePayload(ctx, body, size));
  signing::Params headers{{"Content-Length", std::to_string(size)}};
  if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  // Has to join the list before Signed runs, so that the signer sees it with the other headers.
  headers.emplace_back(protocol_.no_overwrite.first, protocol_.no_overwrite.second);
  httpclient::Request request =
      Signed("PUT", object, {}, std::move(headers), std::move(payload.sha256_hex));
  cloud::AttachBody(ctx, body, size, &request);
  request.max_response_bytes = kMaxAnswerBytes;
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response,
                         cloud::Exchange(*client_, ctx, request, "upload"));
  // Nothing but 200 counts as stored; a redirect or another 2xx status is an error as well.
  if (response.status != 200) return StorageError("upload", cloud::StatusError(response.status));
  return Error();
}

Result<std::unique_ptr<ReadCloser>> ObjectStore::Open(const Context& ctx,
                                                      const domain::AssetObject& object) const {
  return OpenWithQuery(ctx, object, {});
}

Result<std::unique_ptr<ReadCloser>> ObjectStore::OpenWithQuery(const Context& ctx,
                                                               const domain::AssetObject& object,
                                                               const signing::Params& query) const {
  const std::string operation = protocol_.read_operation;
  PLUVO_TRY(cloud::CheckObject(object, protocol_.backend, config_));
  if (!endpoint_.ok()) return StorageError(operation, endpoint_.error());
  httpclient::Request request = Signed("GET", object, query, {}, crypto::Sha256Hex(""));
  // The stream is given the shared client, not a reference to it, so it can keep the client alive
  // while the caller reads. No response limit is set here, unlike for uploads and removals.
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<cloud::DownloadStream> stream,
                         cloud::StartDownload(client_, ctx, std::move(request), operation));
  if (stream->status() != 200) {
    // Read before the stream is closed, because the error is built from it afterwards.
    int status = stream->status();
    (void)stream->Close();
    return StorageError(operation, cloud::StatusError(status));
  }
  return std::unique_ptr<ReadCloser>(std::move(stream));
}

Error ObjectStore::Remove(const Context& ctx, const domain::AssetObject& object) const {
  constexpr char kOperation[] = "remove incomplete upload";
  PLUVO_TRY(cloud::CheckObject(object, protocol_.backend, config_));
  if (!endpoint_.ok()) return StorageError(kOperation, endpoint_.error());
  httpclient::Request request = Signed("DELETE", object, {}, {}, crypto::Sha256Hex(""));
  request.max_response_bytes = kMaxAnswerBytes;
  PLUVO_ASSIGN_OR_RETURN(httpclient::Response response,
                         cloud::Exchange(*client_, ctx, request, kOperation));
  // Both 200 and 204 mean done. A 404 is returned as an error, so removing a missing object does
  // not pass silently if the service reports it that way.
  if (response.status != 200 && response.status != 204) {
    return StorageError(kOperation, cloud::StatusError(response.status));
  }
  return Error();
}

// Asks for an object that should not exist and reads the answer as a diagnosis: the service's
// error code tells whether address, bucket and credentials were accepted.
Error ObjectStore::CheckAccess(const Context& ctx) const {
  if (!endpoint_.ok()) return Errorf("%w: %w", ErrStoreUnreachable, endpoint_.error());
  httpclient::Request request = Signed("GET", Reference(kCheckKey), {}, {}, crypto::Sha256Hex(""));
  request.max_response_bytes = kMaxAnswerBytes;
  request.timeout = kCheckTimeout;
  Result<httpclient::Response> response = client_->Do(ctx, request);
  if (!response.ok()) {
    // An ended context is the caller's doing and is returned as such, not as an unreachable store.
    if (ctx.Done()) return ctx.Err();
    return Errorf("%w: %w", ErrStoreUnreachable, response.error());
  }
  const std::string code = ErrorCode(response->body);
  // NoSuchKey is the expected answer. S3 replies AccessDenied instead when the credentials may not
  // list the bucket, so that passes too.
  if (response->status == 200 || code == "NoSuchKey" || code == "AccessDenied") return Error();
  if (code == "NoSuchBucket") return ErrStoreBucketMissing;
  if (code == "InvalidAccessKeyId") return ErrStoreAccessKeyRefused;
  if (code == "SignatureDoesNotMatch") return ErrStoreSignatureRefused;
  // Status 503 with the code SlowDown ends in "status 503 SlowDown", and without a code in "status
  // 503".
  return Errorf("%w: status %d%s", ErrStoreCheckRefused, response->status,
                code.empty() ? std::string() : " " + code);
}

// Sends nothing. The response overrides are put into the query before presign, so that the
// signature covers them and the link's holder cannot change them.
Result<std::string> ObjectStore::AccessURL(const Context& ctx, const domain::AssetObject& object,
                                           std::string_view content_type,
                                           std::string_view content_disposition) const {
  PLUVO_TRY(cloud::CheckObject(object, protocol_.backend, config_));
  if (!endpoint_.ok()) return StorageError("sign", endpoint_.error());
  Address address = AddressOf(object);
  signing::Request request = ToSign("GET", object, address);
  if (!content_type.empty()) {
    request.query.emplace_back("response-content-type", std::string(content_type));
  }
  if (!content_disposition.empty()) {
    request.query.emplace_back("response-content-disposition", std::string(content_disposition));
  }
  // With an account in the context, the answer is marked so that shared caches do not keep it.
  if (!domain::AccountID(ctx).empty()) {
    request.query.emplace_back("response-cache-control", "private, no-store");
  }
  return address.url + "?" +
         protocol_.signer->presign(request, address.host, credentials_, scope_,
                                   std::chrono::system_clock::now(), kPresignedURLLifetime);
}

}  // namespace pluvo::service::assetstorage
