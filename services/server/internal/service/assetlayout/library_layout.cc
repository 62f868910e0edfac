/*
 * Validates, encodes, reads and creates the layout file of an asset library. EnsureLibraryLayout
 * drives the rest: it reads the file once without the catalog lock, and when the file is missing
 * or still initialising it takes the lock, reads again, then publishes a new layout or finishes
 * the old one. Reading ends in LibraryLayout::Validate, so the folder-creating step works only
 * from paths and roles that have passed the rules. The metadata root holds the layout file and the
 * lock, while bound folders are made under the separate library root.
 */
#include "services/server/internal/service/assetlayout/library_layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/json.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetlayout/catalog_root.h"

namespace pluvo::service::assetlayout {

namespace {

// A layout file is a few kilobytes at most.
constexpr size_t kMaxLayoutBytes = 1 << 20;

// The number of rows is part of the file rules: Validate compares a layout's folder count with it,
// so adding or removing a row changes which existing files are accepted.
const std::vector<LayoutRole> kProjectRoles = {
    {"inbox", "00_待整理", "00_Inbox"},           {"characters", "01_角色", "01_Characters"},
    {"scenes", "02_场景", "02_Scenes"},           {"props", "03_道具", "03_Props"},
    {"storyboards", "04_分镜", "04_Storyboards"}, {"audio", "05_声音", "05_Audio"},
    {"references", "06_参考", "06_References"},   {"deliveries", "90_交付", "90_Deliveries"},
};

// Role strings are stored in layout files, so renaming one makes files that use the old string
// invalid. Only inbox, props and audio also appear in the project table; the other roles are
// refused there.
const std::vector<LayoutRole> kWorkspaceRoles = {
    {"inbox", "00_待整理", "00_Inbox"},
    {"character-references", "01_人物参考", "01_Character_References"},
    {"scene-inspiration", "02_场景灵感", "02_Scene_Inspiration"},
    {"styling", "03_服装造型", "03_Styling"},
    {"props", "04_道具器物", "04_Props"},
    {"compositions", "05_镜头构图", "05_Compositions"},
    {"audio", "06_音乐音效", "06_Audio"},
    {"prompt-templates", "07_提示词模板", "07_Prompt_Templates"},
    {"licenses", "90_授权资料", "90_Licenses"},
};

const Error& Invalid() { return domain::ErrInvalidCatalogData; }

bool KnownScope(std::string_view scope) {
  return scope == kScopeProject || scope == kScopeWorkspace;
}

bool HasRole(const std::vector<LayoutRole>& roles, std::string_view role) {
  for (const LayoutRole& r : roles) {
    if (r.role == role) return true;
  }
  return false;
}

Error ValidateFolders(const LibraryLayout& layout, const std::vector<LayoutRole>& roles) {
  const int64_t version = layout.schema_version;
  std::set<std::string> seen_roles, seen_ids, seen_paths;
  bool has_inbox = false;
  for (const LibraryLayoutFolder& folder : layout.folders) {
    // Binding starts with version 3, and the inbox may not be bound in any version.
    if (folder.bound && (version <= 2 || folder.role == kRoleInbox)) return Invalid();
    if (!domain::ValidCatalogID(folder.id)) return Invalid();
    if (!domain::ValidCatalogPath(folder.path, /*allow_hidden=*/false)) return Invalid();
    if (!HasRole(roles, folder.role)) return Invalid();
    if (!seen_roles.insert(folder.role).second) return Invalid();
    if (!seen_ids.insert(folder.id).second) return Invalid();
    // Paths are compared in lower case, because "01_Characters" and "01_CHARACTERS" would be one
    // directory on a file system that ignores case.
    if (!seen_paths.insert(strings::ToLower(folder.path)).second) return Invalid();
    if (folder.role == kRoleInbox) has_inbox = true;
  }
  // Versions 1 to 3 sort new assets into an inbox folder; version 4 keeps them at the top.
  if (version <= 3 && !has_inbox) return Invalid();
  if (version == 4 && has_inbox) return Invalid();
  return Error();
}

// Reads the layout, telling a missing file apart from a present one.
struct ReadOutcome {
  Error err;
  bool missing = false;
  LibraryLayout layout;
};

ReadOutcome ReadLayout(const ConfinedRoot& root) {
  ReadOutcome out;
  out.err = ReadLibraryLayoutRoot(root, kLayoutFileName, &out.layout);
  // err stays set for a missing file, so a caller must look at missing before it treats err as a
  // failure.
  out.missing = out.err && IsNotExist(out.err);
  return out;
}

Error Publish(const ConfinedRoot& root, const LibraryLayout& layout, bool replace) {
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, EncodeLibraryLayout(layout));
  return WriteCatalogFile(root, kLayoutFileName, bytes, replace);
}

// Creates every bound folder as a real directory, then marks the layout complete. A
// failure leaves the file as it was, still initialising, for the next call to finish.
Error FinishLibraryInitialization(std::string_view library_dir, const ConfinedRoot& meta,
                                  LibraryLayout* layout) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot library, OpenCatalogRoot(library_dir));
  for (const LibraryLayoutFolder& folder : layout->folders) {
    if (!folder.bound) continue;
    if (Error made = library.MkdirAll(folder.path, 0755)) {
      // Something other than a directory stands in the folder's way.
      if (Is(made, kErrSymlinkInRoot) || HasErrno(made, EEXIST) || HasErrno(made, ENOTDIR)) {
        return Invalid();
      }
      return made;
    }
    // Checks the entry itself after creation. The last path component is examined from its parent
    // without following links, so a link to a directory fails S_ISDIR where a plain stat would
    // accept it.
    PLUVO_ASSIGN_OR_RETURN(UniqueFd parent,
                           library.OpenFile(filepath::Dir(folder.path), O_RDONLY | O_DIRECTORY));
    struct stat st {};
    std::string base = filepath::Base(folder.path);
    if (::fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return Invalid();
    }
  }
  // The flag is cleared in a copy that is moved back only after Publish succeeds, so *layout does
  // not claim to be complete while the file still says initialising.
  LibraryLayout complete = *layout;
  complete.initializing = false;
  PLUVO_TRY(Publish(meta, complete, /*replace=*/true));
  *layout = std::move(complete);
  return Error();
}

}  // namespace

const std::vector<LayoutRole>& ScopeRoles(std::string_view scope) {
  static const std::vector<LayoutRole> kNone;
  if (scope == kScopeProject) return kProjectRoles;
  if (scope == kScopeWorkspace) return kWorkspaceRoles;
  return kNone;
}

// The order of checks decides the answer: version 5 with an unknown scope is reported as
// unsupported, not as invalid, because the version is tested first.
Error LibraryLayout::Validate() const {
  if (schema_version > kLatestLayoutVersion) return domain::ErrUnsupportedCatalogVersion;
  if (!KnownScope(scope)) return Invalid();
  if (schema_version == 1 && language != "zh-CN" && language != "en") return Invalid();
  if (schema_version >= 2 && (naming_policy != kNamingPolicyStableEnglish || !language.empty())) {
    return Invalid();
  }
  if (schema_version < 1) return Invalid();

  const std::vector<LayoutRole>& roles = ScopeRoles(scope);
  const size_t count = folders.size();
  // For a project, with its 8 roles, versions 1 and 2 need exactly 8 folders and version 3 needs 1
  // to 8. Version 4 may have none, and since roles cannot repeat and the inbox is barred, it ends
  // up with 7 at most.
  if (schema_version <= 3 && count == 0) return Invalid();
  if (count > roles.size()) return Invalid();
  if (schema_version <= 2 && count != roles.size()) return Invalid();
  return ValidateFolders(*this, roles);
}

// Does not validate, so a caller can encode a layout that breaks the rules. Key order and omitted
// keys come from kJsonFields.
Result<std::string> EncodeLibraryLayout(const LibraryLayout& layout) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(layout, "", "  "));
  return text + "\n";
}

Error ReadLibraryLayoutRoot(const ConfinedRoot& root, std::string_view name, LibraryLayout* out) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd parent,
                         root.OpenFile(filepath::Dir(name), O_RDONLY | O_DIRECTORY));
  std::string base = filepath::Base(name);
  struct stat st {};
  // A missing file surfaces here as ENOENT, which ReadLayout turns into its missing flag.
  if (::fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("lstat", std::string(name), errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Errorf("%w: layout is not a regular file", domain::ErrInvalidCatalogData);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string data, root.ReadFile(name, kMaxLayoutBytes));
  // Decoding into a local keeps a half-parsed layout out of *out when the bytes are bad.
  LibraryLayout layout;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;  // written by a newer build, perhaps
  if (Error err = json::UnmarshalComplete(data, &layout, options)) {
    return Errorf("%w: decoding layout: %s", domain::ErrInvalidCatalogData, err.Message());
  }
  *out = std::move(layout);
  return out->Validate();
}

namespace {

// A publication that a kill cut short leaves its temporary file beside the layout; only
// one older than this process can be such a leftover.
void SweepInterruptedPublications(const ConfinedRoot& meta) {
  (void)RemoveInterruptedWritesBelow(meta, ".", ProcessStartTime(),
                                     &catalogfiles::IsCatalogTempName);
}

}  // namespace

Result<LibraryLayout> EnsureLibraryLayout(std::string_view library_dir,
                                          std::string_view metadata_dir, std::string_view scope) {
  // One mutex serves every library in the process. Without it, threads would meet at the catalog
  // lock, which can answer busy instead of waiting.
  static std::mutex layout_mutex;
  std::lock_guard<std::mutex> hold(layout_mutex);

  // Tested before any directory is made, so a wrong scope leaves nothing on disk.
  if (!KnownScope(scope)) return Invalid();
  PLUVO_TRY(MkdirAll(metadata_dir, 0700));
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot meta, OpenCatalogRoot(metadata_dir));
  SweepInterruptedPublications(meta);

  // Fast path without the file lock: a complete layout of the right scope is final.
  ReadOutcome first = ReadLayout(meta);
  if (first.err && !first.missing) return first.err;
  if (!first.missing) {
    if (first.layout.scope != scope) return domain::ErrCatalogConflict;
    if (!first.layout.initializing) return first.layout;
  }

  PLUVO_ASSIGN_OR_RETURN(CatalogLock lock, LockCatalogRoot(meta));
  Result<LibraryLayout> result = [&]() -> Result<LibraryLayout> {
    // Another process may have published or completed the layout between the first read and the
    // lock, so the earlier outcome is not reused. The lambda gathers the early returns, so each of
    // them still passes through the release below.
    ReadOutcome locked = ReadLayout(meta);
    if (locked.missing) {
      PLUVO_TRY(MkdirAll(library_dir, 0755));
      // The library must be a real directory before a layout may describe it.
      if (Result<ConfinedRoot> library = OpenCatalogRoot(library_dir); !library.ok()) {
        return library.error();
      }
      locked.layout = LibraryLayout{};
      locked.layout.schema_version = kLatestLayoutVersion;
      locked.layout.scope = std::string(scope);
      locked.layout.naming_policy = std::string(kNamingPolicyStableEnglish);
      // The new layout has no folders and initializing is false, so this single write is enough
      // and the finishing step is skipped.
      PLUVO_TRY(Publish(meta, locked.layout, /*replace=*/false));
    } else if (locked.err) {
      return locked.err;
    } else if (locked.layout.scope != scope) {
      return domain::ErrCatalogConflict;
    }
    if (locked.layout.initializing) {
      PLUVO_TRY(FinishLibraryInitialization(library_dir, meta, &locked.layout));
    }
    return locked.layout;
  }();
  // Released by hand so that its error can be reported: a good layout with a failed release
  // returns the release error, and two failures are joined.
  Error released = lock.Release();
  if (!released) return result;
  if (result.ok()) return released;
  return Join(result.error(), released);
}

}  // namespace pluvo::service::assetlayout
