/*
 * Makes project installs, upgrades and removals recoverable after a crash through one JSON journal
 * per project id, and copies catalog overlay files into place. BeginInstall settles any earlier
 * journal and saves a new one before the new tree exists; ApplyOverlay adds hashes and backups to
 * it before replacing a data file. Finish, reached through Recover, reads the project's database
 * row to tell whether the change was committed, then completes it or rolls it back on disk. The
 * journal goes only after that succeeded, so a failed recovery can run again from the same record.
 */
#include "packages/runtime/handle/operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/fsops/fsops.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"

namespace pluvo::runtime::handle {
namespace {

// lstat: the entry itself, never what a link points to.
Result<struct stat> Inspect(std::string_view path) {
  struct stat st {};
  std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) return SysError("lstat", path, errno);
  return st;
}

// Deletes the tree; one that does not exist is no error.
Error RemoveTree(std::string_view path) {
  std::error_code ec;
  // remove_all deletes a symbolic link itself and not its target, and treats a missing path as
  // success, so a repeated recovery gets past this step.
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  if (ec) return SysError("remove", path, ec.value());
  return Error();
}

// Flushes a directory; one that does not exist is passed over.
Error SyncDirIfPresent(std::string_view dir) {
  Result<struct stat> st = Inspect(dir);
  if (!st.ok()) return IsNotExist(st.error()) ? Error() : st.error();
  return fsops::SyncDir(dir);
}

Result<std::string> ReadLimited(std::string_view path, int64_t limit) {
  std::string p(path);
  // O_NOFOLLOW makes open fail if the last path element is a symbolic link; links in parent
  // directories are still followed.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return SysError("open", path, errno);
  std::string out;
  char buffer[1 << 16];
  // Reads on until the size has passed the limit, so a file of exactly limit bytes is accepted,
  // and a larger one costs at most one buffer more than the limit.
  while (static_cast<int64_t>(out.size()) <= limit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any data was read; the same read is simply tried again.
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(out.size()) > limit) {
    return Errorf("overlay file exceeds %d bytes", kOverlayFileLimit);
  }
  return out;
}

std::string TrimRoot(std::string_view root) {
  // Cuts blanks and slashes at both ends and leaves the middle alone: " /a/b/ " becomes "a/b". A
  // root of "/" becomes empty, which the overlay functions take as nothing to apply.
  size_t start = root.find_first_not_of(" \t\r\n/");
  if (start == std::string_view::npos) return "";
  size_t end = root.find_last_not_of(" \t\r\n/");
  return std::string(root.substr(start, end - start + 1));
}

bool OwnedBy(std::string_view relative, std::string_view id) {
  // For the id web the last element may be web, or start with .web-upgrade- or .web-remove-;
  // projects/api in a journal of web is therefore refused.
  std::string last = filepath::Base(relative);
  std::string id_text(id);
  return last == id_text || last.starts_with("." + id_text + "-upgrade-") ||
         last.starts_with("." + id_text + "-remove-");
}

// The regular files below dir, relative slash-separated paths in lexical walk order; any
// other kind of entry fails.
Error WalkOverlay(const Context& ctx, const std::string& dir, const std::string& relative,
                  std::vector<std::string>* files) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return SysError("read directory", dir, ec.value());
  // The iterator's order is unspecified. Sorting makes the file list, and so the backup numbers
  // that ApplyOverlay derives from it, the same for the same tree.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (ctx.Done()) return ctx.Err();
    std::string path = filepath::Join(dir, name);
    std::string rel = relative.empty() ? name : relative + "/" + name;
    PLUVO_ASSIGN_OR_RETURN(struct stat st, Inspect(path));
    // Inspect does not follow links, so a symbolic link is neither a directory nor a regular file
    // here and ends the walk with the error below.
    if (S_ISDIR(st.st_mode)) {
      PLUVO_TRY(WalkOverlay(ctx, path, rel, files));
    } else if (!S_ISREG(st.st_mode)) {
      return Errorf("overlay source is not a regular file: %s", path);
    } else {
      files->push_back(rel);
    }
  }
  return Error();
}

}  // namespace

std::string OverlayHash(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

Result<std::string> ReadOverlayFile(std::string_view path) {
  return ReadLimited(path, kOverlayFileLimit);
}

Result<std::string> OverlayTarget(std::string_view root, std::string_view relative) {
  bool clean = !root.empty() && root[0] == '/' && !relative.empty() &&
               relative.find('\\') == std::string_view::npos;
  if (clean && relative != ".") {
    // An absolute path, a doubled slash or a trailing slash shows up as an empty element, and ".."
    // could climb out of root; each of them fails the whole path.
    for (const std::string& element : strings::Split(relative, "/")) {
      if (element.empty() || element == "." || element == "..") clean = false;
    }
  }
  if (!clean) return Errorf("invalid overlay path %q", relative);
  std::string target = filepath::Join(root, relative);
  PLUVO_TRY(fsops::PlainPath(target));
  Result<struct stat> st = Inspect(target);
  if (!st.ok()) {
    // A missing target is valid, because an overlay may add files as well as replace them.
    if (IsNotExist(st.error())) return target;
    return st.error();
  }
  if (!S_ISREG(st->st_mode)) return Errorf("overlay target is not a regular file: %s", target);
  return target;
}

// Undoes the move of home to staged and can be repeated. With staged gone, a present home means
// that nothing is left to move, and a missing home is fine only if existed says there was none.
// With staged present, home must be absent.
Error RestoreRemovedDirectory(std::string_view staged, std::string_view home, bool existed) {
  Result<struct stat> staged_st = Inspect(staged);
  Result<struct stat> home_st = Inspect(home);
  if (!staged_st.ok()) {
    if (!IsNotExist(staged_st.error())) return staged_st.error();
    if (home_st.ok()) return Error();
    if (IsNotExist(home_st.error()) && !existed) return Error();
    return Errorf("cannot locate removed directory or its backup: %s", home);
  }
  // Even a failed inspection of home stops the move; only a definite "does not exist" allows the
  // rename, so nothing at home is overwritten.
  if (home_st.ok() || !IsNotExist(home_st.error())) {
    return Errorf("restore target already exists or cannot be inspected: %s", home);
  }
  return fsops::Rename(staged, home);
}

// Replaces path in one step: readers see either the old file or the complete new one.
Error WriteCatalogOverlayFile(const std::string& path, std::string_view bytes) {
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  // The temporary file shares the target's directory because a rename cannot cross file systems.
  std::string temp = filepath::Join(filepath::Dir(path), ".runtime-overlay-" + suffix);
  Error err;
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return SysError("create", temp, errno);
    // The mode given to open is reduced by the process umask; fchmod sets it exactly.
    if (::fchmod(fd.get(), 0600) != 0) err = SysError("chmod", temp, errno);
    // One write may take only part of the bytes, so done advances by what was accepted. Errors
    // from here on are kept in err, not returned, so that control reaches the unlink at the end.
    for (size_t done = 0; !err && done < bytes.size();) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = SysError("write", temp, errno);
      } else {
        done += static_cast<size_t>(n);
      }
    }
    // The content must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (!err && ::fsync(fd.get()) != 0) err = SysError("sync", temp, errno);
    // Released before the explicit close, so the destructor does not close the descriptor a second
    // time and a close error can be seen.
    int fd_number = fd.release();
    if (::close(fd_number) != 0 && !err) err = SysError("close", temp, errno);
  }
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = SysError("rename", path, errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

Error ApplyCatalogOverlayTarget(std::string_view catalog_dir, std::string_view overlay_root,
                                std::string_view target, std::string_view dest_dir) {
  std::string root = TrimRoot(overlay_root);
  if (catalog_dir.empty() || root.empty()) return Error();
  std::string name = TrimRoot(target);
  if (name != "source" && name != "data") {
    return Errorf("unsupported catalog overlay target %q", target);
  }
  std::string dir = filepath::Join(catalog_dir, root + "/" + name);
  Result<struct stat> st = Inspect(dir);
  if (!st.ok()) {
    // A catalog entry without files for this target is normal and leaves the destination
    // untouched.
    if (IsNotExist(st.error())) return Error();
    return Errorf("inspect catalog overlay: %w", st.error());
  }
  PLUVO_ASSIGN_OR_RETURN(std::string dest_root, filepath::Abs(dest_dir));
  std::error_code ec;
  std::vector<std::string> entries;  // relative paths, parents before children, names sorted
  // Copies one directory level and calls itself for subdirectories. All names are read before the
  // first recursive call, so sharing ec between the levels is sound.
  std::function<Error(const std::string&)> walk = [&](const std::string& relative) -> Error {
    std::vector<std::string> names;
    std::string here = relative.empty() ? dir : filepath::Join(dir, relative);
    for (std::filesystem::directory_iterator it(here, ec), end; !ec && it != end;
         it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return SysError("read directory", here, ec.value());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string rel = relative.empty() ? n : relative + "/" + n;
      std::string dest = filepath::Join(dest_root, rel);
      // The path back from the root must not begin with a step upwards; otherwise the file would
      // land outside dest_dir.
      Result<std::string> back = filepath::Rel(dest_root, dest);
      if (!back.ok() || *back == ".." || back->starts_with("../")) {
        return Errorf("catalog overlay path %q escapes its target", rel);
      }
      PLUVO_ASSIGN_OR_RETURN(struct stat entry, Inspect(filepath::Join(dir, rel)));
      if (S_ISDIR(entry.st_mode)) {
        // Created before descending, so empty overlay directories are copied too.
        PLUVO_TRY(MkdirAll(dest, 0700));
        PLUVO_TRY(walk(rel));
      } else if (!S_ISREG(entry.st_mode)) {
        return Errorf("catalog overlay path %q is not a regular file", rel);
      } else {
        PLUVO_ASSIGN_OR_RETURN(std::string bytes,
                               ReadLimited(filepath::Join(dir, rel), int64_t{1} << 40));
        PLUVO_TRY(MkdirAll(filepath::Dir(dest), 0700));
        PLUVO_TRY(WriteCatalogOverlayFile(dest, bytes));
      }
    }
    return Error();
  };
  return walk("");
}

// A source overlay that consists of directories alone passes; the first other entry in sorted
// order is the one named in the error.
Error RejectExternalCatalogSourceOverlay(std::string_view catalog_dir,
                                         std::string_view overlay_root) {
  std::string root = TrimRoot(overlay_root);
  if (catalog_dir.empty() || root.empty()) return Error();
  std::string dir = filepath::Join(catalog_dir, root + "/source");
  Result<struct stat> st = Inspect(dir);
  if (!st.ok()) {
    if (IsNotExist(st.error())) return Error();
    return Errorf("inspect catalog source overlay: %w", st.error());
  }
  std::vector<std::string> names;
  std::error_code ec;
  // Links to directories are listed but not entered by default, and Inspect then reports them as
  // non-directories, so they are refused as well.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().string());
  }
  if (ec) return SysError("read directory", dir, ec.value());
  std::sort(names.begin(), names.end());
  for (const std::string& path : names) {
    PLUVO_ASSIGN_OR_RETURN(struct stat entry, Inspect(path));
    if (!S_ISDIR(entry.st_mode)) {
      return Errorf("external catalog projects cannot apply source overlay %q",
                    path.substr(catalog_dir.size() + (catalog_dir.ends_with('/') ? 0 : 1)));
    }
  }
  // The iterator opens the target of a link given as its starting point, so a link to a tree of
  // bare directories gets through the loop and is caught here.
  if (!S_ISDIR(st->st_mode)) {
    return Errorf("external catalog projects cannot apply source overlay %q", root + "/source");
  }
  return Error();
}

// The journal of web is operations/web.json in the state directory; its backups lie next to it in
// operations/web.
std::string Operations::OperationPath(std::string_view id) const {
  return filepath::Join(ws_.state(), "operations", std::string(id) + ".json");
}

std::string Operations::OperationFiles(std::string_view id) const {
  return filepath::Join(ws_.state(), "operations", id);
}

Error Operations::Save(const ProjectOperation& op) const {
  std::string dir = filepath::Join(ws_.state(), "operations");
  PLUVO_TRY(MkdirAll(dir, 0700));
  PLUVO_TRY(fsops::PlainPath(dir));
  std::string body = json::Marshal(op);
  PLUVO_TRY(fsops::WriteFile(OperationPath(op.id), body, 0600));
  // The operations directory may have just been created, so its own entry in the state directory
  // is flushed as well.
  return fsops::SyncDir(ws_.state());
}

Result<Operations::Begun> Operations::BeginInstall(std::string_view id,
                                                   const std::optional<store::ProjectRecord>& row) {
  // A journal left by an earlier operation must be settled first, because Save below writes to the
  // same path and would replace it.
  PLUVO_TRY(Recover(id));
  Begun begun;
  std::string name(id);
  if (row) {
    PLUVO_ASSIGN_OR_RETURN(std::string suffix, RandomID());
    // An upgrade builds its tree beside the running one, for example .web-upgrade- plus 16 hex
    // digits, and the old directory stays in place until the database row names the new one.
    name = "." + std::string(id) + "-upgrade-" + suffix;
    begun.journal.previous = row->relative_dir;
  }
  begun.tree = filepath::Join(ws_.projects(), name);
  Result<struct stat> st = Inspect(begun.tree);
  if (st.ok())
    return Errorf("project directory %q already exists: %w", begun.tree, ErrAlreadyExists());
  if (!IsNotExist(st.error())) return st.error();
  begun.journal.id = std::string(id);
  begun.journal.kind = "install";
  // Stored relative to the workspace, in the form of the row's relative_dir, since Finish compares
  // the two as text.
  begun.journal.candidate = "projects/" + name;
  // Saved before the caller gets the tree path, so a half-built tree always has a journal that
  // names it.
  PLUVO_TRY(Save(begun.journal));
  return begun;
}

Error Operations::Recover(std::string_view id) const {
  std::string path = OperationPath(id);
  PLUVO_TRY(fsops::PlainPath(path));
  Result<std::string> body = ReadLimited(path, int64_t{1} << 30);
  // No journal means no unfinished operation, which counts as success.
  if (!body.ok()) return IsNotExist(body.error()) ? Error() : body.error();
  ProjectOperation op;
  // Decodes the first JSON value and returns where it ended, so that anything after it can be
  // refused separately. In each failure here the journal stays where it is.
  Result<size_t> end = json::UnmarshalPrefix(*body, &op);
  if (!end.ok()) return Errorf("read recovery record %s (preserved): %w", path, end.error());
  if (json::internal::CheckTrailing(*body, *end)) {
    return Errorf("trailing data in recovery record %s; preserved", path);
  }
  // The id inside must equal the one in the file name, or one project's journal would act on
  // another project's directories.
  if (op.version != 1 || op.id != id || (op.kind != "install" && op.kind != "remove")) {
    return Errorf("unsupported recovery record %s; preserved", path);
  }
  if (Error err = Finish(op)) {
    return Errorf("recover project %q using %s (files preserved): %w", id, path, err);
  }
  return Error();
}

// Settles the journals in name order and stops at the first failure, leaving the later ones for
// the next call.
Error Operations::RecoverAll() const {
  std::string dir = filepath::Join(ws_.state(), "operations");
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Error();
    return SysError("read directory", dir, ec.value());
  }
  // Names are collected first because Recover deletes entries from this directory. Sorting puts
  // the backup directory web before web.json; visited afterwards, it would already be gone and
  // Inspect would fail.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    PLUVO_ASSIGN_OR_RETURN(struct stat st, Inspect(filepath::Join(dir, name)));
    if (S_ISLNK(st.st_mode)) return Errorf("recovery entry is a symbolic link: %s", name);
    // Directories hold backups, which Finish reads and removes when it handles the journal beside
    // them.
    if (S_ISDIR(st.st_mode)) continue;
    if (name.starts_with(".atomic-")) continue;
    if (!name.ends_with(".json")) return Errorf("unknown recovery entry %q; preserved", name);
    std::string id = name.substr(0, name.size() - 5);
    // Checked before the name is used to build further paths.
    if (!IsIdentifier(id)) return Errorf("invalid recovery project %q", id);
    PLUVO_TRY(Recover(id));
  }
  return Error();
}

Result<std::string> Operations::ProjectOperationPath(std::string_view relative) const {
  // Accepts direct children of projects only: "projects/web" splits into "projects/" and "web",
  // while "projects/a/b" has the parent "projects/a/" and fails. An empty path fails as well.
  auto [parent, last] = filepath::Split(relative);
  if (parent != "projects/" || last.empty() || last == "." || last == "..") {
    return Errorf("invalid operation project path %q", relative);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string path, ws_.Resolve(relative));
  PLUVO_TRY(fsops::PlainPath(path));
  return path;
}

Error Operations::Finish(const ProjectOperation& op) const {
  // Every path that is set must belong to this project before anything on disk changes; fields
  // that the operation kind does not use are empty and skipped.
  for (const std::string* path : {&op.previous, &op.candidate, &op.staged, &op.cache_staged}) {
    if (!path->empty() && !OwnedBy(*path, op.id)) {
      return Errorf("operation path belongs to another project: %s", *path);
    }
  }
  std::string backups = OperationFiles(op.id);
  PLUVO_TRY(fsops::PlainPath(backups));
  bool exists = true;
  store::ProjectRecord row;
  // Runs on the background context, so a caller's cancellation does not interrupt this lookup. A
  // missing record is an answer here, and any other error stops the recovery.
  Result<store::ProjectRecord> got = db_.GetProject(Context::Background(), op.id);
  if (got.ok()) {
    row = std::move(*got);
  } else if (Is(got.error(), store::ErrRecordNotFound())) {
    exists = false;
  } else {
    return got.error();
  }

  if (op.kind == "install") {
    PLUVO_ASSIGN_OR_RETURN(std::string candidate, ProjectOperationPath(op.candidate));
    std::string previous;
    if (!op.previous.empty()) {
      PLUVO_ASSIGN_OR_RETURN(previous, ProjectOperationPath(op.previous));
      if (previous == candidate) return Error("recovery candidate equals previous project");
    }
    // The row naming the candidate is the commit point: after it the old tree goes, before it the
    // new one does.
    bool committed = exists && row.relative_dir == op.candidate;
    if (!committed) {
      // Without a commit the row must still show the state before the operation: the previous
      // directory for an upgrade, no row at all for a first install. Anything else means that the
      // journal no longer fits, and nothing is deleted.
      if ((exists && row.relative_dir != op.previous) || (!exists && !op.previous.empty())) {
        return Error("project record disagrees with recovery journal");
      }
      // Data files go back first. If that fails, the candidate and the journal remain, and a later
      // run skips the files already restored.
      PLUVO_TRY(RestoreOverlay(op));
      PLUVO_TRY(RemoveTree(candidate));
      PLUVO_TRY(fsops::SyncDir(ws_.projects()));
    } else {
      Result<struct stat> st = Inspect(candidate);
      // Verified before the previous tree is deleted, so a missing new tree never costs the old
      // one too.
      if (!st.ok() || !S_ISDIR(st->st_mode)) {
        return Errorf("committed project directory is missing or invalid: %s", candidate);
      }
      if (!previous.empty()) {
        PLUVO_TRY(RemoveTree(previous));
        PLUVO_TRY(fsops::SyncDir(ws_.projects()));
      }
    }
  } else {
    PLUVO_ASSIGN_OR_RETURN(std::string previous, ProjectOperationPath(op.previous));
    PLUVO_ASSIGN_OR_RETURN(std::string staged, ProjectOperationPath(op.staged));
    if (previous == staged) return Error("removal source equals destination");
    std::string cache_projects = filepath::Join(ws_.cache(), "projects");
    std::string live_cache = filepath::Join(cache_projects, op.id);
    auto [cache_parent, cache_last] = filepath::Split(op.cache_staged);
    // The staged cache must be a direct child of projects and differ from the live cache name;
    // otherwise source and destination would be the same directory.
    if (cache_parent != "projects/" || cache_last.empty() || cache_last == "." ||
        cache_last == ".." || cache_last == op.id) {
      return Error("invalid staged cache path");
    }
    std::string staged_cache = filepath::Join(ws_.cache(), op.cache_staged);
    PLUVO_TRY(fsops::PlainPath(live_cache));
    PLUVO_TRY(fsops::PlainPath(staged_cache));
    // For a removal the deleted row is the commit point. While the row exists, the project and its
    // cache are moved back; once it is gone, the staged copies are deleted.
    if (exists) {
      if (row.relative_dir != op.previous) {
        return Error("project record disagrees with removal journal");
      }
      PLUVO_TRY(RestoreRemovedDirectory(staged, previous, op.had_project));
      PLUVO_TRY(RestoreRemovedDirectory(staged_cache, live_cache, op.had_cache));
    } else {
      PLUVO_TRY(RemoveTree(staged));
      PLUVO_TRY(RemoveTree(staged_cache));
      // The data directory was not staged, so it is deleted only now, when the removal can no
      // longer be rolled back.
      if (op.delete_data) {
        std::string data = ws_.DataDir(op.id);
        PLUVO_TRY(fsops::PlainPath(data));
        PLUVO_TRY(RemoveTree(data));
      }
      // A project may never have had a cache or data, so these parents can be missing and are then
      // passed over.
      PLUVO_TRY(SyncDirIfPresent(ws_.projects()));
      PLUVO_TRY(SyncDirIfPresent(cache_projects));
      PLUVO_TRY(SyncDirIfPresent(ws_.data()));
    }
  }

  std::string journal = OperationPath(op.id);
  // A journal that is already gone is accepted, as the goal is its absence.
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return SysError("remove", journal, errno);
  PLUVO_TRY(fsops::SyncDir(filepath::Dir(journal)));
  // Backups go after the journal: in the other order a crash in between would leave a journal
  // whose overlay cannot be restored. A failure is only logged, because RecoverAll ignores
  // leftover directories.
  if (Error err = RemoveTree(backups)) {
    logger_.Warn("clean completed operation backups",
                 {{"project", op.id}, {"error", err.Message()}});
  }
  return Error();
}

// Works in two passes. The first checks every file and stores old and new content as backups; the
// second replaces the targets, after the journal has recorded all of them.
Error Operations::ApplyOverlay(const Context& ctx, ProjectOperation& op,
                               std::string_view catalog_dir, std::string_view overlay_root,
                               std::string_view data_dir) const {
  std::string root = TrimRoot(overlay_root);
  if (catalog_dir.empty() || root.empty()) return Error();
  std::string tree = filepath::Join(catalog_dir, root + "/data");
  Result<struct stat> tree_st = Inspect(tree);
  if (!tree_st.ok()) return IsNotExist(tree_st.error()) ? Error() : tree_st.error();
  // Links in the data directory's own path are resolved once, so the checks on each target start
  // from the real location. The directory must already exist.
  PLUVO_ASSIGN_OR_RETURN(std::string data_root, filepath::EvalSymlinks(data_dir));
  std::string backups = OperationFiles(op.id);
  PLUVO_TRY(fsops::PlainPath(backups));
  for (const char* sub : {"old", "new"}) {
    std::string dir = filepath::Join(backups, sub);
    PLUVO_TRY(fsops::PlainPath(dir));
    PLUVO_TRY(MkdirAll(dir, 0700));
  }

  std::vector<std::string> files;
  if (S_ISDIR(tree_st->st_mode)) {
    PLUVO_TRY(WalkOverlay(ctx, tree, "", &files));
  } else {
    return Errorf("overlay source is not a regular file: %s", tree);
  }
  // Refused before any backup is written: a too-large tree costs only its walk.
  if (files.size() > kOverlayMaxFiles) return Error("too many overlay files");
  std::vector<OverlayFile> entries;
  int64_t overlay_sum = 0;
  int64_t batch_sum = 0;
  // Backups only count once the operation records them, so their directories are flushed
  // once before that record instead of after every file.
  fsops::PendingDirs written;
  for (const std::string& relative : files) {
    if (ctx.Done()) return ctx.Err();
    PLUVO_ASSIGN_OR_RETURN(std::string target, OverlayTarget(data_root, relative));
    PLUVO_ASSIGN_OR_RETURN(std::string content, ReadOverlayFile(filepath::Join(tree, relative)));
    overlay_sum += static_cast<int64_t>(content.size());
    // New content counts towards both sums and old content towards the backup sum only: 3 new
    // bytes replacing 5 old ones add 3 to overlay_sum and 8 to batch_sum.
    batch_sum += static_cast<int64_t>(content.size());
    if (overlay_sum > kOverlayBatchLimit || batch_sum > kOverlayBackupLimit) {
      return Errorf("overlay batch exceeds %d bytes", kOverlayBatchLimit);
    }
    OverlayFile entry{.path = relative, .new_hash = OverlayHash(content)};
    // The entry's index names its backups, such as old/0 and new/0. RestoreOverlay finds them by
    // the same index, so the order of entries must not change. A file that did not exist before
    // has no old backup.
    std::string position = std::to_string(entries.size());
    Result<struct stat> st = Inspect(target);
    if (!st.ok() && !IsNotExist(st.error())) return st.error();
    if (st.ok()) {
      PLUVO_ASSIGN_OR_RETURN(std::string old, ReadOverlayFile(target));
      batch_sum += static_cast<int64_t>(old.size());
      if (batch_sum > kOverlayBackupLimit) return Error("overlay backups exceed limit");
      entry.original = true;
      // Replacement files are written with mode 0600, so the old permission bits are kept for
      // RestoreOverlay.
      entry.mode = st->st_mode & 0777;
      entry.old_hash = OverlayHash(old);
      PLUVO_TRY(fsops::WriteFile(filepath::Join(backups, "old", position), old, 0600, written));
    }
    PLUVO_TRY(fsops::WriteFile(filepath::Join(backups, "new", position), content, 0600, written));
    entries.push_back(std::move(entry));
  }
  PLUVO_TRY(written.Sync());

  // The project's own data directory is stored in the relative form data/<id>, any other location
  // as an absolute path; RestoreOverlay tells them apart by that.
  op.data_root = data_root == ws_.DataDir(op.id) ? "data/" + op.id : data_root;
  op.overlay = std::move(entries);
  PLUVO_TRY(fsops::SyncDir(backups));
  // From here on a crash can be undone. Saved any earlier, the journal could refer to backups that
  // had not reached the disk.
  PLUVO_TRY(Save(op));
  // Runs when the journal is written and no target has changed yet; an error from it ends the
  // operation at that point.
  if (on_overlay_recorded) PLUVO_TRY(on_overlay_recorded());

  for (size_t j = 0; j < op.overlay.size(); ++j) {
    // Stopping between two files is allowed, because the recorded hashes show RestoreOverlay which
    // targets already hold new content.
    if (ctx.Done()) return ctx.Err();
    const OverlayFile& entry = op.overlay[j];
    PLUVO_ASSIGN_OR_RETURN(std::string target, OverlayTarget(data_root, entry.path));
    Result<std::string> current = ReadOverlayFile(target);
    if (entry.original) {
      // The file may have changed since its backup was taken. Replacing it now would lose that
      // change, as the backup holds only the earlier content.
      if (!current.ok() || OverlayHash(*current) != entry.old_hash) {
        return Errorf("overlay target changed before replacement: %s", target);
      }
    } else if (current.ok() || !IsNotExist(current.error())) {
      return Errorf("overlay target appeared before replacement: %s", target);
    }
    // Read from the backup, not from the catalog again, so a catalog that changes meanwhile cannot
    // make the file differ from the recorded new_hash.
    PLUVO_ASSIGN_OR_RETURN(std::string content,
                           ReadOverlayFile(filepath::Join(backups, "new", std::to_string(j))));
    PLUVO_TRY(MkdirAll(filepath::Dir(target), 0700));
    // Each file is whole on disk before its rename; the names are flushed per directory
    // before the operation can be marked done.
    PLUVO_TRY(fsops::WriteFile(target, content, 0600, written));
  }
  // The caller may commit once this returns, so the new directory entries have to be flushed
  // before that.
  return written.Sync();
}

Error Operations::RestoreOverlay(const ProjectOperation& op) const {
  // An operation that stopped before its overlay was recorded has changed no data file.
  if (op.overlay.empty()) return Error();
  std::string data_root;
  if (filepath::IsAbs(op.data_root)) {
    data_root = op.data_root;
  } else {
    // The only relative root accepted is this project's own, so a damaged journal cannot direct
    // the restore at another project's data.
    if (op.data_root != "data/" + op.id) return Error("invalid managed overlay root");
    PLUVO_ASSIGN_OR_RETURN(data_root, ws_.Resolve(op.data_root));
  }
  std::string backups = OperationFiles(op.id);
  fsops::PendingDirs changed;
  // Goes through the entries backwards, undoing the last replacement first; with three entries i
  // takes the values 2, 1 and 0, and the test before the decrement keeps the unsigned index from
  // wrapping.
  for (size_t i = op.overlay.size(); i-- > 0;) {
    const OverlayFile& entry = op.overlay[i];
    PLUVO_ASSIGN_OR_RETURN(std::string target, OverlayTarget(data_root, entry.path));
    Result<std::string> current = ReadOverlayFile(target);
    if (!current.ok() && !IsNotExist(current.error())) return current.error();
    if (current.ok()) {
      std::string hash = OverlayHash(*current);
      // Still the original content: the file was never replaced, or an earlier recovery has
      // already restored it.
      if (entry.original && hash == entry.old_hash) continue;
      // Neither the old nor the new content, so someone else wrote the file. The restore stops
      // rather than overwrite it, and the journal stays.
      if (hash != entry.new_hash) {
        return Errorf("overlay target changed outside the operation; preserved: %s", target);
      }
    }
    if (entry.original) {
      std::string backup = filepath::Join(backups, "old", std::to_string(i));
      PLUVO_TRY(fsops::PlainPath(backup));
      PLUVO_ASSIGN_OR_RETURN(std::string old, ReadOverlayFile(backup));
      // A backup that does not match the recorded hash must not replace the target.
      if (OverlayHash(old) != entry.old_hash) return Errorf("invalid overlay backup: %s", backup);
      PLUVO_TRY(MkdirAll(filepath::Dir(target), 0700));
      PLUVO_TRY(fsops::WriteFile(target, old, static_cast<mode_t>(entry.mode & 0777), changed));
    } else if (current.ok()) {
      // The operation created this file, and the hash check above has shown that it still holds
      // the overlay's content, so undoing means deleting it.
      if (::unlink(target.c_str()) != 0) return SysError("remove", target, errno);
      changed.Add(filepath::Dir(target));
    }
  }
  return changed.Sync();
}

}  // namespace pluvo::runtime::handle
