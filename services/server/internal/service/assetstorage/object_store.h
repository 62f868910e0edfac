// ObjectStore: asset objects in a bucket of an object store spoken to over HTTP. It checks
// each object against the configured store before any request, addresses, signs and sends
// the requests, streams downloads and maps every failure to the operation that failed. An
// ObjectStoreProtocol holds what differs between the services: the signer, where the
// bucket goes in an address, the header that refuses to overwrite.
//
//   S3Storage store(normalised_config);  // ProtocolStore<kS3Protocol>
//   PLUVO_TRY(store.Put(ctx, store.Reference("library/a.png"), body, size, "image/png"));
//   PLUVO_ASSIGN_OR_RETURN(std::string url, store.AccessURL(ctx, object, "image/png", ""));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/http_client.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"
#include "services/server/internal/service/assetstorage/cloud_transfer.h"
#include "services/server/internal/service/assetstorage/request_signing.h"

namespace pluvo::service::assetstorage {

// How long a presigned address stays valid.
inline constexpr std::chrono::seconds kPresignedURLLifetime{300};

// Where the bucket goes in an object's address.
enum class Addressing {
  // "<endpoint>/<bucket, percent-encoded>/<key>".
  kPathStyle,
  // "<scheme>://<bucket>.<host>/<key>"; "<endpoint>/<bucket>/<key>" when the host is an IP
  // address or localhost, which cannot carry a bucket.
  kVirtualHosted,
};

struct ObjectStoreProtocol {
  const char* backend;  // of the objects, and of the configuration
  const signing::Signer* signer;
  Addressing addressing;
  std::chrono::milliseconds connect_timeout{0};  // zero: the transport's own
  // The header, and its value, that makes an upload fail instead of replacing an object.
  std::pair<const char*, const char*> no_overwrite;
  // The operation word of a failed download.
  const char* read_operation;
};

class ObjectStore : public AssetStorage {
 public:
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
  // One signed read of an object no upload writes: the endpoint must answer, accept the
  // key id and the signature, and know the bucket. A missing object is the answer hoped
  // for; a refusal of the read alone (a key allowed to write objects but not to list the
  // bucket is refused a missing one) passes too, since the key and bucket were accepted.
  Error CheckAccess(const Context& ctx) const override;

 protected:
  // config must be normalised with the protocol's backend. transport replaces libcurl in
  // tests.
  ObjectStore(const ObjectStoreProtocol& protocol, config::assetstorage::Config config,
              std::shared_ptr<httpclient::Transport> transport);

  // Open, with query on the object's address (which a protocol may give meaning to).
  [[nodiscard]] Result<std::unique_ptr<ReadCloser>> OpenWithQuery(
      const Context& ctx, const domain::AssetObject& object, const signing::Params& query) const;

 private:
  struct Address {
    std::string url;   // without query
    std::string host;  // as in the URL
    std::string path;  // as in the URL, percent-encoded
  };
  // Needs a valid endpoint.
  Address AddressOf(const domain::AssetObject& object) const;
  // The request with headers, the signer's own and Authorization. body_sha256_hex is the
  // hash of the body (of nothing, without one).
  httpclient::Request Signed(std::string method, const domain::AssetObject& object,
                             const signing::Params& query, signing::Params headers,
                             std::string body_sha256_hex) const;
  // What the signer signs of a request for the object.
  signing::Request ToSign(std::string method, const domain::AssetObject& object,
                          const Address& address) const;

  ObjectStoreProtocol protocol_;
  config::assetstorage::Config config_;
  signing::Credentials credentials_;
  signing::Scope scope_;
  Result<cloud::Endpoint> endpoint_;
  std::shared_ptr<const httpclient::Client> client_;
};

// The store of one protocol, constructed from the configuration alone.
template <const ObjectStoreProtocol& kProtocol>
class ProtocolStore : public ObjectStore {
 public:
  // config must be normalised with the protocol's backend. transport replaces libcurl in
  // tests.
  explicit ProtocolStore(config::assetstorage::Config config,
                         std::shared_ptr<httpclient::Transport> transport = nullptr)
      : ObjectStore(kProtocol, std::move(config), std::move(transport)) {}
};

}  // namespace pluvo::service::assetstorage
