// Catalog contributions: an owner (a plug-in) hands over a directory laid out like a catalog;
// the runtime copies its regular files at once into a private snapshot directory, loads it
// and merges its entries into the catalog tagged with the owner. Registering again replaces
// the owner's entries, unregistering removes them; installed projects stay. Later changes of
// the owner's files reach neither the entries nor operations started from them.
//
//   PLUVO_TRY(RegisterCatalog(rt, catalog, ctx, "acme.tools", "/plugins/acme/runtime"));
//   PLUVO_TRY(UnregisterCatalog(rt, catalog, ctx, "acme.tools"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/runtime/catalog/catalog.h"
#include "packages/runtime/handle/runtime.h"

namespace pluvo::runtime::catalog {

inline constexpr size_t kMaxSnapshotFiles = 2048;
inline constexpr int64_t kMaxSnapshotBytes = int64_t{128} << 20;  // one file and all together
inline constexpr size_t kMaxContributionProjects = 64;
inline constexpr size_t kMaxCatalogOwnerBytes = 100;

// A copy of a contribution's regular files in a private directory (0700, below the system
// temporary directory), removed when the last holder lets the snapshot go. Directories
// exist only as parents of files, so empty ones of the source are gone; contents are byte
// for byte, modes, times and links are not kept.
class CatalogSnapshot {
 public:
  explicit CatalogSnapshot(std::string dir) : dir_(std::move(dir)) {}
  ~CatalogSnapshot();
  CatalogSnapshot(const CatalogSnapshot&) = delete;
  CatalogSnapshot& operator=(const CatalogSnapshot&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Walks source_dir in name order. A symbolic link anywhere fails "unsafe catalog resource";
// a device, pipe or socket, file 2049 or a file reported over 128 MiB "catalog resource
// exceeds limits"; more than 128 MiB read in all "catalog contribution exceeds limits". An
// empty source_dir fails "catalog source required". A failure leaves nothing behind.
[[nodiscard]] Result<std::shared_ptr<const CatalogSnapshot>> SnapshotCatalog(
    const Context& ctx, std::string_view source_dir);

// As admitted work of rt: the owner (trimmed not empty, at most 100 bytes as given, compared
// exactly) registers a snapshot of source_dir holding one to 64 entries, none of whose ids
// or runtime project ids belongs to another owner or the configured catalog (ErrAlreadyExists
// wrapped). Any failure leaves the catalog as it was.
[[nodiscard]] Error RegisterCatalog(handle::Runtime& rt, Catalog& catalog, const Context& ctx,
                                    std::string_view owner, std::string_view source_dir);
// Removes the owner's entries; an owner without entries is no error, an empty one fails
// "catalog owner required".
[[nodiscard]] Error UnregisterCatalog(handle::Runtime& rt, Catalog& catalog, const Context& ctx,
                                      std::string_view owner);

}  // namespace pluvo::runtime::catalog
