#include "services/server/internal/service/workspacestate/stray_write_files.h"

#include "packages/base/strings.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/platform/fsutil/interrupted_writes.h"

namespace pluvo::service::workspacestate {
namespace {

constexpr size_t kMkstempSuffixLength = 6;
constexpr size_t kHexSuffixLength = 16;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsStrayWriteFileName(std::string_view name) {
  const std::string_view prefix = platform::fsutil::kAtomicWriteTempPrefix;
  if (platform::fsutil::IsHexTempName(name, prefix, kHexSuffixLength)) return true;
  if (!strings::HasPrefix(name, prefix)) return false;
  std::string_view suffix = name.substr(prefix.size());
  if (suffix.size() != kMkstempSuffixLength) return false;
  for (char c : suffix) {
    if (!IsAlnum(c)) return false;
  }
  return true;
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
