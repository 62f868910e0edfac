// AssetStorage: where the bytes of library assets and their covers live. One interface
// over the local store under the workspace and the cloud object stores; objects are
// named by domain::AssetObject {backend, bucket, key}, built with Reference.
//
//   domain::AssetObject object = store.Reference("library/ab/abcdef.png");
//   PLUVO_TRY(store.Put(ctx, object, body, size, "image/png"));
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ReadCloser> in, store.Open(ctx, object));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/service/assetstorage/staged_file.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::assetstorage {

// A local object with another back end, a bucket, or a key that is no safe catalog path.
inline const Error ErrInvalidLocalAssetReference =
    Sentinel("invalid local asset reference", ErrorKind::kInvalidInput);
// Put of a stream longer or shorter than its declared size; nothing is left stored.
inline const Error ErrAssetSizeMismatch = Sentinel("asset size mismatch", ErrorKind::kInvalidInput);
// LocalPath of a directory or special file.
inline const Error ErrAssetNotRegularFile =
    Sentinel("asset is not a regular file", ErrorKind::kInvalidInput);
// A cloud object of another store, bucket or prefix.
inline const Error ErrAssetOutsideStore =
    Sentinel("asset object is outside the configured store", ErrorKind::kInvalidInput);
// LocalPath on a cloud store: callers lease a local copy with Acquire instead.
inline const Error ErrCloudAssetNeedsLease =
    Sentinel("cloud assets require an explicit local file lease", ErrorKind::kInvalidInput);

// What CheckAccess found wrong with the store's settings.
inline const Error ErrStoreUnreachable =
    Sentinel("asset storage endpoint cannot be reached", ErrorKind::kUnavailable);
inline const Error ErrStoreAccessKeyRefused =
    Sentinel("asset storage does not know the access key id", ErrorKind::kDenied);
inline const Error ErrStoreSignatureRefused =
    Sentinel("asset storage refused the request signature (secret access key)", ErrorKind::kDenied);
inline const Error ErrStoreBucketMissing =
    Sentinel("asset storage bucket does not exist", ErrorKind::kNotFound);
inline const Error ErrStoreCheckRefused =
    Sentinel("asset storage refused the check request", ErrorKind::kUnavailable);

// Stores hold no mutable state: any number of threads may call one at once.
class AssetStorage {
 public:
  virtual ~AssetStorage() = default;

  // A download address valid for a short time with the given response headers; empty
  // for local objects, which have none.
  [[nodiscard]] virtual Result<std::string> AccessURL(
      const Context& ctx, const domain::AssetObject& object, std::string_view content_type,
      std::string_view content_disposition) const = 0;
  // "local", "s3" or "oss".
  [[nodiscard]] virtual std::string Backend() const = 0;
  // The absolute path of a local object's file.
  [[nodiscard]] virtual Result<std::string> LocalPath(const domain::AssetObject& object) const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ReadCloser>> Open(
      const Context& ctx, const domain::AssetObject& object) const = 0;
  // Stores exactly size bytes of body as a new object; an existing object is never
  // replaced.
  [[nodiscard]] virtual Error Put(const Context& ctx, const domain::AssetObject& object,
                                  ReadSeeker& body, int64_t size,
                                  std::string_view content_type) const = 0;
  // A new empty file to write an object's bytes into before PutStaged stores them. By
  // default a nameless file of the system temporary directory.
  [[nodiscard]] virtual Result<StagedFile> Stage() const;
  // Stores the first size bytes written to a staged file as a new object, like Put; the
  // file's length must be size. By default the file is read again from its start by Put.
  [[nodiscard]] virtual Error PutStaged(const Context& ctx, const domain::AssetObject& object,
                                        StagedFile& file, int64_t size,
                                        std::string_view content_type) const;
  // The object a library key is stored as.
  [[nodiscard]] virtual domain::AssetObject Reference(std::string_view key) const = 0;
  [[nodiscard]] virtual Error Remove(const Context& ctx,
                                     const domain::AssetObject& object) const = 0;
  // Proves that the store can be used as configured, before anything relies on it; the
  // local store always can. A failure wraps one of the ErrStore... errors above.
  [[nodiscard]] virtual Error CheckAccess(const Context&) const { return Error(); }
};

}  // namespace pluvo::service::assetstorage
