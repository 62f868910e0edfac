/*
 * Moves project directories into the workspace trash and back. Both directions take the same
 * steps: refuse blank input, resolve the paths, check that the source is a directory, find a free
 * target name, create the target's parent, and move last. A call refused by a check therefore
 * leaves the source where it was. The free name is looked up and not reserved, so lookup and move
 * belong under one hold of the service lock. The final name can differ from the one asked for, so
 * callers must keep the returned path.
 */
#include "services/server/internal/service/projects/project_trash.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <chrono>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/time_text.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/projects/directory_move.h"
#include "services/server/internal/service/projects/project_directories.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::projects {
namespace {

// Also the mode of parents that a restore has to create.
constexpr mode_t kTrashParentMode = 0755;
// Bytes, not characters, and for the project name alone: the timestamp, the id and a counter come
// on top.
constexpr size_t kMaxSafeNameBytes = 80;
// A trash root in which this many names are taken is not being searched sensibly.
constexpr int kMaxUniquePathTries = 10000;

bool IsBlank(std::string_view text) { return strings::TrimSpace(text).empty(); }

// lstat: anything at the path, a dangling link included, occupies it.
Result<bool> PathOccupied(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // A missing parent gives ENOENT too, so names below a trash root not yet created count as free.
  // Other errors are returned, since they do not show that the path is free.
  if (errno == ENOENT) return false;
  return SysError("lstat", path, errno);
}

std::string FormatCompact(const Time& t) {
  using namespace std::chrono;
  const sys_time<nanoseconds> tp = t.time_point();
  // Rounds down instead of toward zero, so a time before 1970 falls on its own day and the time of
  // day below is not negative.
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(tp) - day};
  return Sprintf("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

namespace internal {

// Cannot fail: unreadable text falls back to the clock. Offsets are converted to UTC, so
// 17:30:15+08:00 gives 093015Z, and fractions of a second are dropped.
std::string CompactTrashTimestamp(std::string_view rfc3339) {
  Result<Time> parsed = ParseRFC3339(rfc3339);
  return FormatCompact(parsed.ok() ? *parsed : Time::Now());
}

// Walks the text character by character, and in_run remembers that the current run already has its
// "_". An "_" in the input is not a kept character either, so it merges with its neighbours: "a_
// /b" becomes "a_b". Since "/" is replaced, the name adds no directory level.
std::string SafeTrashProjectName(std::string_view name) {
  std::string_view text = strings::TrimSpace(name);
  if (text.empty()) return "project";
  std::string out;
  bool in_run = false;
  while (!text.empty()) {
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(text, &rune);
    const bool valid = n > 0;
    // A byte that does not decode counts as one character to replace. Without a step of 1 the loop
    // would never end.
    if (!valid) n = 1;
    const bool keep =
        valid && (rune == '-' || rune == '.' || u_isalpha(static_cast<UChar32>(rune)) ||
                  u_isdigit(static_cast<UChar32>(rune)));
    if (keep) {
      out.append(text.substr(0, n));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
    text.remove_prefix(n);
  }
  // Input of replaced characters only is "_" by now and becomes empty here, hence the second
  // fallback.
  std::string trimmed(strings::Trim(out, "_.-"));
  if (trimmed.empty()) return "project";
  return std::string(utf8::TruncateBytes(trimmed, kMaxSafeNameBytes));
}

Result<std::string> UniqueFilesystemPath(std::string_view path) {
  const std::string resolved = workspacepaths::ResolveWorkspaceDir(path);
  PLUVO_ASSIGN_OR_RETURN(bool occupied, PathOccupied(resolved));
  if (!occupied) return resolved;
  // The extension starts at the last dot, also in a directory name: "Show_v1.0" has the extension
  // ".0", so its next name is "Show_v1-2.0".
  const std::string ext = filepath::Ext(resolved);
  const std::string stem = resolved.substr(0, resolved.size() - ext.size());
  // The plain path counts as the first, so the counters run from 2 to 9999 before the search gives
  // up.
  for (int counter = 2; counter < kMaxUniquePathTries; ++counter) {
    std::string candidate = Sprintf("%s-%d%s", stem, counter, ext);
    PLUVO_ASSIGN_OR_RETURN(occupied, PathOccupied(candidate));
    if (!occupied) return candidate;
  }
  return Errorf("no free path for %s", resolved);
}

}  // namespace internal

Result<std::string> MoveToTrash(std::string_view workspace_dir, std::string_view project_dir,
                                std::string_view project_id, std::string_view project_name,
                                std::string_view trash_time) {
  if (IsBlank(workspace_dir)) return Error("workspaceDir is required");
  if (IsBlank(project_dir)) return Error("projectDir is required");
  const std::string workspace = workspacepaths::ResolveWorkspaceDir(workspace_dir);
  const std::string source = workspacepaths::ResolveWorkspaceDir(project_dir);
  const std::string id = strings::TrimSpaceCopy(project_id);
  if (id.empty()) return Error("projectID is required");
  // Compares resolved paths, so "<workspace>/" is recognised as the root too.
  if (source == workspace) return Errorf("refusing to trash the workspace root: %s", source);

  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return Errorf("checking project directory: %w", SysError("stat", source, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("projectDir is not a directory: %s", source);

  const std::string name = internal::CompactTrashTimestamp(trash_time) + "-" + id + "-" +
                           internal::SafeTrashProjectName(project_name);
  PLUVO_ASSIGN_OR_RETURN(std::string target, internal::UniqueFilesystemPath(
                                                 filepath::Join(TrashRoot(workspace), name)));
  // A directory cannot move into itself. This happens when the source contains the trash root, as
  // "<workspace>/.quorvel-pluvo" does. Checked before MkdirAll, so a refusal creates nothing.
  if (IsPathWithin(target, source)) {
    return Error("project trash path cannot be inside the project directory");
  }
  if (Error err = MkdirAll(filepath::Dir(target), kTrashParentMode)) {
    return Errorf("creating project trash directory: %w", err);
  }
  PLUVO_TRY(MoveDirectory(source, target));
  return target;
}

Result<std::string> RestoreFromTrash(std::string_view trash_dir, std::string_view original_dir,
                                     std::string_view restore_time) {
  if (IsBlank(trash_dir)) return Error("trashProjectDir is required");
  if (IsBlank(original_dir)) return Error("originalProjectDir is required");
  const std::string trashed = workspacepaths::ResolveWorkspaceDir(trash_dir);
  const std::string original = workspacepaths::ResolveWorkspaceDir(original_dir);

  struct stat st {};
  if (::stat(trashed.c_str(), &st) != 0) {
    return Errorf("checking trashed project directory: %w", SysError("stat", trashed, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("trashProjectDir is not a directory: %s", trashed);

  std::string candidate = original;
  Result<bool> occupied = PathOccupied(original);
  if (!occupied.ok()) return Errorf("checking original project directory: %w", occupied.error());
  if (*occupied) {
    candidate = Sprintf("%s-restored-%s", original, internal::CompactTrashTimestamp(restore_time));
  }
  // Run for both candidates: a free original comes back unchanged, and a "-restored-" name that is
  // taken as well gets a counter.
  PLUVO_ASSIGN_OR_RETURN(std::string target, internal::UniqueFilesystemPath(candidate));
  // The original's parent may have disappeared while the project was in the trash.
  if (Error err = MkdirAll(filepath::Dir(target), kTrashParentMode)) {
    return Errorf("creating restored project parent directory: %w", err);
  }
  PLUVO_TRY(MoveDirectory(trashed, target));
  return target;
}

}  // namespace pluvo::service::projects
