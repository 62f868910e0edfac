// What a temp-then-rename writer leaves when the process is killed between creating its
// temporary name beside the target and the rename. The owner of each directory removes its
// writers' leftovers at start: only entries whose name has that writer's exact temporary
// form, never a link (neither followed nor removed), and only entries last changed before
// this process started, so that a write still in flight in another process stays.
//
//   int removed = RemoveInterruptedWritesIn(run_dir, ProcessStartTime(), &IsRetryCaptureTempName);
//
// The writers' name rules build on IsHexTempName and IsMkstempName (temp_names.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/time_text.h"

namespace pluvo {

// Whether a name has the temporary form of one writer.
using TempNameRule = std::function<bool(std::string_view name)>;

// kDirectories for writers that build a whole directory under a temporary name and rename
// it into place; such a directory goes with everything in it.
enum class TempEntryKind { kFiles, kDirectories };

// The time this process started, taken while it was being loaded. The kernel dates files on
// a coarser clock, so a file this process writes within a tick of its start may look older:
// a sweep runs before this process's own writers of its directory begin.
[[nodiscard]] Time ProcessStartTime();

// Removes the entries of kind among entries (those of the directory dir below root, "."
// for root itself) that the rule accepts and that were last modified before cutoff, and
// gives how many went. What cannot be examined or removed is logged as a warning and kept.
[[nodiscard]] int RemoveInterruptedWrites(const ConfinedRoot& root, std::string_view dir,
                                          const std::vector<DirEntry>& entries, Time cutoff,
                                          const TempNameRule& rule,
                                          TempEntryKind kind = TempEntryKind::kFiles);

// The same for the directory dir below root, read here; a missing directory removes nothing
// and one that cannot be read is logged as a warning. With a depth, the same for every
// directory that many levels below dir instead (1: its subdirectories), for writers with a
// directory per session or per version; links on the way are not followed.
[[nodiscard]] int RemoveInterruptedWritesBelow(const ConfinedRoot& root, std::string_view dir,
                                               Time cutoff, const TempNameRule& rule,
                                               TempEntryKind kind = TempEntryKind::kFiles,
                                               int depth = 0);

// The directories below root that path names, each "*" segment standing for every
// directory at that place (never a link), for writers with a directory per project or
// session: {"projects", "*", ".quorvel-pluvo", "cache"}. Places that cannot be read are
// left out.
[[nodiscard]] std::vector<std::string> MatchDirectories(const ConfinedRoot& root,
                                                        const std::vector<std::string_view>& path);

// The same for the directory at path.
[[nodiscard]] int RemoveInterruptedWritesIn(std::string_view path, Time cutoff,
                                            const TempNameRule& rule,
                                            TempEntryKind kind = TempEntryKind::kFiles,
                                            int depth = 0);

}  // namespace pluvo
