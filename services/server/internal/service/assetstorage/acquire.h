// Acquire: a local file holding a stored object's bytes, for callers that need a path
// (ffmpeg, image decoding). A local object is its own file; a cloud object is copied into
// a private temporary directory that the lease removes again.
//
//   PLUVO_ASSIGN_OR_RETURN(assetstorage::AssetLease lease, assetstorage::Acquire(ctx, store,
//   object)); RunProbe(lease.Path()); lease.Release();
#pragma once

#include <cstdint>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"

namespace pluvo::service::assetstorage {

// The most bytes Acquire copies, the library's upload limit.
inline constexpr int64_t kMaxMaterializedBytes = 200ll * 1024 * 1024;

inline const Error ErrAssetTooLargeToMaterialize =
    Sentinel("asset exceeds materialization limit", ErrorKind::kInvalidInput);

// The file of one Acquire, kept until Release (or destruction); releasing again does
// nothing.
class AssetLease {
 public:
  AssetLease() = default;
  AssetLease(AssetLease&& other) noexcept;
  AssetLease& operator=(AssetLease&& other) noexcept;
  ~AssetLease() { Release(); }

  const std::string& Path() const { return path_; }
  // Removes the temporary copy, if there is one.
  void Release();

 private:
  friend Result<AssetLease> Acquire(const Context& ctx, const AssetStorage& store,
                                    const domain::AssetObject& object);
  AssetLease(std::string path, std::string temp_dir)
      : path_(std::move(path)), temp_dir_(std::move(temp_dir)) {}

  std::string path_;
  std::string temp_dir_;  // empty for a local object, which is not copied
};

// A local store gives LocalPath of the object. Otherwise the object is copied, through a
// reader that honours ctx, into "source" plus the key's last extension inside a new
// "pluvo-asset-" directory of the system temporary directory; more than
// kMaxMaterializedBytes gives "asset exceeds materialization limit". A failed copy leaves
// nothing behind.
[[nodiscard]] Result<AssetLease> Acquire(const Context& ctx, const AssetStorage& store,
                                         const domain::AssetObject& object);

}  // namespace pluvo::service::assetstorage
