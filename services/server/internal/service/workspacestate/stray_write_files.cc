#include "services/server/internal/service/workspacestate/stray_write_files.h"

#include "packages/base/temp_names.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/platform/fsutil/interrupted_writes.h"

namespace pluvo::service::workspacestate {
namespace {

constexpr size_t kHexSuffixLength = 16;

}  // namespace

bool IsStrayWriteFileName(std::string_view name) {
  const std::string_view prefix = platform::fsutil::kAtomicWriteTempPrefix;
  return IsHexTempName(name, prefix, kHexSuffixLength) || IsMkstempName(name, prefix);
}

int RemoveStrayWriteFiles(const ConfinedRoot& root, std::string_view dir,
                          const std::vector<DirEntry>& entries, Time cutoff) {
  return platform::fsutil::RemoveInterruptedWrites(root, dir, entries, cutoff,
                                                   &IsStrayWriteFileName);
}

int RemoveStrayWriteFilesIn(std::string_view path, Time cutoff) {
  return platform::fsutil::RemoveInterruptedWritesIn(path, cutoff, &IsStrayWriteFileName);
}

}  // namespace pluvo::service::workspacestate
