/*
 * Both functions run the shared interrupted-write sweep with one name test, differing only in
 * whether the caller has already listed the directory.
 */
#include "services/server/internal/service/workspacestate/stray_write_files.h"

#include "packages/base/interrupted_writes.h"
#include "packages/base/temp_names.h"

namespace pluvo::service::workspacestate {

int RemoveStrayWriteFiles(const ConfinedRoot& root, std::string_view dir,
                          const std::vector<DirEntry>& entries, Time cutoff) {
  return RemoveInterruptedWrites(root, dir, entries, cutoff, &IsAtomicWriteTempName);
}

int RemoveStrayWriteFilesIn(std::string_view path, Time cutoff) {
  // Keep this predicate the same as above, or the two functions would pick different files.
  return RemoveInterruptedWritesIn(path, cutoff, &IsAtomicWriteTempName);
}

}  // namespace pluvo::service::workspacestate
