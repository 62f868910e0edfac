// Restoring a layout backup of the asset library: every byte of the backup is checked
// against its manifest before anything is written, and the files go into an existing,
// empty staging directory, never into a live workspace.
//
//   PLUVO_TRY(legacy::RestoreLayoutBackup(Context::Background(), "/backups/b1", "/tmp/stage"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::assetcatalog::legacy {

// The manifest at the top of a backup and the database file beside it.
inline constexpr std::string_view kLayoutManifestName = "manifest.json";
inline constexpr std::string_view kLayoutDatabasePath = "workspace.sqlite";

// Verifies the backup in backup_dir against its manifest, then copies every entry into
// output_dir, which must exist and be empty. A damaged backup leaves output_dir empty.
[[nodiscard]] Error RestoreLayoutBackup(const Context& ctx, std::string_view backup_dir,
                                        std::string_view output_dir);

struct CopiedFile {
  std::string sha256;  // lowercase hexadecimal
  int64_t size = 0;
};

// One verified, durable copy of a regular file between two confined roots: the
// destination is created exclusively with the source's permission bits, and a source that
// changes during the copy is "catalog conflict".
[[nodiscard]] Result<CopiedFile> CopyLayoutFile(const Context& ctx, const ConfinedRoot& source_root,
                                                std::string_view source_path,
                                                const ConfinedRoot& dest_root,
                                                std::string_view dest_path);

}  // namespace pluvo::service::assetcatalog::legacy
