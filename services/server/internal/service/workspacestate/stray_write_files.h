// The temporary files the atomic writers leave when the process is killed between creating
// ".quorvel-write-<random>" beside a target and renaming it over the target
// (IsAtomicWriteTempName). Start-up recovery removes them: only files of exactly that form,
// only regular files (a link is never followed or removed), and only those last written
// before this process started, so that a write still in flight in another process is left
// alone (the rules of packages/base/interrupted_writes.h).
//
//   PLUVO_ASSIGN_OR_RETURN(ConfinedRoot dir, ConfinedRoot::Open(project_dir));
//   PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, dir.ReadDir("."));
//   int removed = RemoveStrayWriteFiles(dir, ".", entries, ProcessStartTime());
#pragma once

#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/time_text.h"

namespace pluvo::service::workspacestate {

// Removes the stray write files among entries (those of the directory dir below root,
// "." for root itself) that were last modified before cutoff, and gives how many went. A
// file that cannot be examined or removed is logged as a warning and kept.
[[nodiscard]] int RemoveStrayWriteFiles(const ConfinedRoot& root, std::string_view dir,
                                        const std::vector<DirEntry>& entries, Time cutoff);

// The same for the directory at path, read here; a missing directory removes nothing and
// one that cannot be read is logged as a warning.
[[nodiscard]] int RemoveStrayWriteFilesIn(std::string_view path, Time cutoff);

}  // namespace pluvo::service::workspacestate
