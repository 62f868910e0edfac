// What the object store is built on: the object check made before any request, the
// endpoint it addresses, the upload body read twice (once to count and hash, once to send)
// and a download body handed to the caller as a stream while the transfer runs.
//
//   PLUVO_TRY(cloud::CheckObject(object, "s3", config));
//   PLUVO_ASSIGN_OR_RETURN(cloud::Payload payload, cloud::MeasurePayload(ctx, body, size));
//   PLUVO_ASSIGN_OR_RETURN(auto stream, cloud::StartDownload(client, ctx, request, "read"));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::assetstorage::cloud {

// The object must be this store's: its backend, the configured bucket, a safe catalog
// key below the configured prefix; else ErrAssetOutsideStore. No request is made first.
[[nodiscard]] Error CheckObject(const domain::AssetObject& object, std::string_view backend,
                                const config::assetstorage::Config& config);

// The failure of an unexpected answer status. The status itself is all it keeps: the
// answer's text names buckets and keys.
[[nodiscard]] Error StatusError(int status);

// {backend, bucket, prefix + "/" + key}.
domain::AssetObject Reference(std::string_view backend, const config::assetstorage::Config& config,
                              std::string_view key);

struct Endpoint {
  std::string scheme;         // "http" or "https"
  std::string host;           // host, with ":port" when the endpoint names one
  bool literal_host = false;  // an IP address or localhost, which cannot carry a bucket
};

// The normalised endpoint of the settings.
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view endpoint);

struct Payload {
  int64_t size = 0;
  std::string sha256_hex;
};

// Reads body from its start to its end through ctx, counting and hashing, and moves back
// to the start. A count other than declared_size is ErrAssetSizeMismatch.
[[nodiscard]] Result<Payload> MeasurePayload(const Context& ctx, ReadSeeker& body,
                                             int64_t declared_size);

// Sends exactly size bytes of body (read through ctx) as the request's streamed body.
void AttachBody(const Context& ctx, ReadSeeker& body, int64_t size, httpclient::Request* request);

// A response body read while its transfer runs on a thread of its own; at most about a
// mebibyte waits unread. Read and transfer failures come out through StorageError with
// the operation word; Close (or destruction) stops the transfer.
class DownloadStream : public ReadCloser {
 public:
  virtual int status() const = 0;
};

// Starts the request and returns once the response head arrived. A failed exchange is
// StorageError(operation, ...).
[[nodiscard]] Result<std::unique_ptr<DownloadStream>> StartDownload(
    std::shared_ptr<const httpclient::Client> client, const Context& ctx,
    httpclient::Request request, std::string operation);

// The status and body (at most limit bytes; more gives an error) of one exchange;
// failures are StorageError(operation, ...).
[[nodiscard]] Result<httpclient::Response> Exchange(const httpclient::Client& client,
                                                    const Context& ctx,
                                                    const httpclient::Request& request,
                                                    std::string_view operation);

}  // namespace pluvo::service::assetstorage::cloud
