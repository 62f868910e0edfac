// Whole catalog files: publishing one atomically and durably, and hashing one that must
// not change while it is read.
//
//   PLUVO_TRY(catalogfiles::WriteCatalogFile(root, "state.json", bytes, /*replace=*/true));
//   PLUVO_ASSIGN_OR_RETURN(catalogfiles::FileDigest digest, catalogfiles::Hash(ctx, root,
//   "a.png"));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::catalogfiles {

// Publishes data as name inside root: missing parent directories are created (0700), the
// bytes go to a new temporary file (0600) beside the target that is flushed and then
// renamed over name (replace) or hard-linked to it, which fails when name exists
// (create-only); the directory is flushed last. The temporary file never outlives the
// call. A failed publication reads "publishing metadata: ..." and leaves the target as
// it was.
[[nodiscard]] Error WriteCatalogFile(const ConfinedRoot& root, std::string_view name,
                                     std::string_view data, bool replace);

// Whether name is the temporary form WriteCatalogFile publishes through (".write-",
// sixteen lowercase hexadecimal digits, ".tmp"): a kill before the temporary file goes
// leaves one beside the target, which the owner of that directory removes at start.
[[nodiscard]] bool IsCatalogTempName(std::string_view name);

struct FileDigest {
  std::string sha256;  // 64 lowercase hexadecimal digits
  int64_t size = 0;    // bytes read
};

// The SHA-256 of a regular file reached by CheckPath; "catalog conflict" when its size or
// modification time changed while it was read. ctx is checked before every read.
[[nodiscard]] Result<FileDigest> Hash(const Context& ctx, const ConfinedRoot& root,
                                      std::string_view name);

namespace internal {
// Runs hook between the reads of Hash (nullptr removes it), so a test can change the file
// midway.
void SetHashReadHookForTesting(std::function<void()> hook);
}  // namespace internal

}  // namespace pluvo::service::catalogfiles
