// What a temp-then-rename writer leaves when the process is killed between creating its
// temporary name beside the target and the rename. The owner of each directory removes its
// writers' leftovers at start: only entries whose name has that writer's exact temporary
// form, never a link (neither followed nor removed), and only entries last changed before
// this process started, so that a write still in flight in another process stays.
//
//   int removed = fsutil::RemoveInterruptedWritesIn(run_dir, fsutil::ProcessStartTime(),
//                                                   &IsRetryCaptureTempName);
//
// The writers' name rules build on IsHexTempName and IsMkstempName (packages/base/temp_names.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/time_text.h"

namespace pluvo::platform::fsutil {

// Whether a name has the temporary form of one writer.
using TempNameRule = std::function<bool(std::string_view name)>;

// kDirectories for writers that build a whole directory under a temporary name and rename
// it into place; such a directory goes with everything in it.
enum class TempEntryKind { kFiles, kDirectories };

// The time this process started, taken while it was being loaded.
[[nodiscard]] Time ProcessStartTime();

// Removes the entries of kind among entries (those of the directory dir below root, "."
// for root itself) that the rule accepts and that were last modified before cutoff, and
// gives how many went. What cannot be examined or removed is logged as a warning and kept.
[[nodiscard]] int RemoveInterruptedWrites(const ConfinedRoot& root, std::string_view dir,
                                          const std::vector<DirEntry>& entries, Time cutoff,
                                          const TempNameRule& rule,
                                          TempEntryKind kind = TempEntryKind::kFiles);

// The same for the directory dir below root, read here; a missing directory removes nothing
// and one that cannot be read is logged as a warning.
[[nodiscard]] int RemoveInterruptedWritesBelow(const ConfinedRoot& root, std::string_view dir,
                                               Time cutoff, const TempNameRule& rule,
                                               TempEntryKind kind = TempEntryKind::kFiles);

// The same for the directory at path.
[[nodiscard]] int RemoveInterruptedWritesIn(std::string_view path, Time cutoff,
                                            const TempNameRule& rule,
                                            TempEntryKind kind = TempEntryKind::kFiles);

}  // namespace pluvo::platform::fsutil
