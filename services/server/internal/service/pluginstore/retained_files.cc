// Retained packages: bounded reads below a retained or staged package, the check that a
// retained package still matches its record, the copy of a plug-in's retained data into a
// new package directory, and the reinstallation of an uninstalled official plug-in from its
// retained package.
#include "services/server/internal/service/pluginstore/retained_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/package_rules.h"
#include "services/server/internal/service/pluginstore/scoped_release.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;

// Relative to the store's root_ directory; each entry directly below it is one retained package
// directory.
constexpr std::string_view kRetainedParent = ".retained";

// What a refusal of the confined root means for a retained package: a link or an oversized
// or special file where a plain file was expected is a changed package.
Error RetainedReadError(const Error& err) {
  // Errors outside this list, such as a missing file or a failed read, pass through unchanged, so
  // a caller that wants them reported as an unavailable backup has to wrap or replace them itself.
  if (Is(err, kErrSymlinkInRoot) || Is(err, kErrFileTooLarge) || Is(err, kErrNotRegularFile) ||
      Is(err, kErrPathEscapesRoot) || Is(err, kErrAbsolutePathInRoot) ||
      Is(err, kErrInvalidRootPath)) {
    return ErrBackupUnavailable();
  }
  return err;
}

// Comparing with the Clean form refuses "a//b" and "a/./b", which would otherwise be second
// spellings of "a/b". "." , ".." and "../x" are already clean, so they need tests of their own. An
// embedded NUL is refused because a C path call would stop reading the name there.
bool CleanRelativeName(std::string_view name) {
  return !name.empty() && name[0] != '/' && filepath::Clean(name) == name && name != "." &&
         name != ".." && !strings::HasPrefix(name, "../") &&
         name.find('\0') == std::string_view::npos;
}

// Any Stat error counts as "not a directory", so a missing entry and a refused link give the same
// answer and the caller cannot tell them apart.
bool IsDirectory(const ConfinedRoot& root, std::string_view name) {
  Result<struct stat> st = root.Stat(name);
  return st.ok() && S_ISDIR(st->st_mode);
}

// The retained directory is a direct entry of .retained named after the plug-in.
bool OwnRetainedName(const Installation& record) {
  // For the id "quorvel.echo", ".retained/quorvel.echo-1" passes. ".retained/a/quorvel.echo-1"
  // fails because its parent is ".retained/a", and ".retained/other-1" fails on the prefix. The
  // test looks at the text alone; whether the directory exists is left to the caller.
  const std::string& dir = record.retained_directory;
  return !dir.empty() && filepath::Clean(dir) == dir && filepath::Dir(dir) == kRetainedParent &&
         strings::HasPrefix(filepath::Base(dir), record.manifest.id + "-");
}

// Creates a file that must not exist yet: O_EXCL turns a name already taken into an error instead
// of replacing its content. Missing parent directories are made first, open to the owner only.
Error WriteNewFile(const ConfinedRoot& dest, const std::string& name, std::string_view data,
                   mode_t mode) {
  std::string parent = filepath::Dir(name);
  if (parent != ".") PLUVO_TRY(dest.MkdirAll(parent, 0700));
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, dest.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, mode));
  // The umask may clear bits of the mode given to open, so the mode is set again on the
  // descriptor.
  if (::fchmod(fd.get(), mode) != 0) return SysError("chmod", name, errno);
  if (int code = WriteAll(fd.get(), data)) return SysError("write", name, code);
  if (::fsync(fd.get()) != 0) return SysError("sync", name, errno);
  // Close is checked as well, since some file systems report a failed write only then.
  if (fd.Close() != 0) return SysError("close", name, errno);
  return Error();
}

// The names a restore never copies back, whatever its form.
struct RestorePlan {
  // Cleaned names from record.files, spelled the way RestoreTree builds its names, so that
  // "./README" in a record still matches "README" in the walk. A retained file outside this set is
  // treated as the plug-in's own data.
  std::set<std::string> package_files;
  std::set<std::string> skipped;
  bool skip_cli = false;
};

// Decides what stays behind. Manifest, installation record and executables are left out in each
// form, because the new package brings its own. The names are full relative paths, so a top-level
// "manifest.json" is skipped while "data/manifest.json" is copied.
RestorePlan PlanRestore(const Installation& record, RestoreForm form) {
  RestorePlan plan;
  for (const std::string& file : record.files) plan.package_files.insert(filepath::Clean(file));
  const rpc::Manifest& manifest = record.manifest;
  plan.skipped = {"installation.json", "manifest.json"};
  if (!manifest.entrypoint.empty()) plan.skipped.insert(filepath::Clean(manifest.entrypoint));
  for (const std::string& exe : manifest.executables) {
    if (!exe.empty()) plan.skipped.insert(filepath::Clean(exe));
  }
  plan.skip_cli = manifest.CLIView().has_value();
  // From an unsupported package only files that the record does not list come back. An update
  // leaves out just the management page files that the old package shipped, so the new page is not
  // overwritten by the old one; other shipped files are still copied over the new ones.
  if (form == RestoreForm::kFromUnsupported) {
    plan.skipped.insert(plan.package_files.begin(), plan.package_files.end());
  } else if (form == RestoreForm::kUpdate && manifest.ui && manifest.ui->management_page) {
    for (const std::string& page : manifest.ui->management_page->files) {
      std::string clean = filepath::Clean(page);
      if (plan.package_files.contains(clean)) plan.skipped.insert(clean);
    }
  }
  return plan;
}

// Under "cli/" only files the package shipped are held back; a file the plug-in wrote there itself
// is still restored. When the name is a directory, RestoreTree does not descend into it.
bool Skipped(const RestorePlan& plan, const std::string& name) {
  if (plan.skipped.contains(name)) return true;
  return plan.skip_cli && plan.package_files.contains(name) && strings::HasPrefix(name, "cli/");
}

Error Conflict(const std::string& name) {
  return Errorf("package conflicts with retained plugin data: %s", name);
}

// Copies the link itself, as text, without following it. Both parent directories are opened
// through their confined roots and the last component is used relative to those descriptors, so no
// link is followed on the way there.
Error RestoreLink(const ConfinedRoot& from, const ConfinedRoot& to, const std::string& name) {
  const std::string parent = filepath::Dir(name);
  const std::string base = filepath::Base(name);
  PLUVO_ASSIGN_OR_RETURN(UniqueFd src_dir, from.OpenFile(parent, O_RDONLY | O_DIRECTORY));
  char target[4096];
  ssize_t n = ::readlinkat(src_dir.get(), base.c_str(), target, sizeof target);
  if (n < 0) return SysError("readlink", name, errno);
  // readlinkat cuts a long target without an error and adds no terminating NUL. A full buffer may
  // therefore hold a truncated target and is refused, which makes 4095 bytes the longest target
  // copied.
  if (static_cast<size_t>(n) == sizeof target) return SysError("readlink", name, ENAMETOOLONG);
  const std::string link(target, static_cast<size_t>(n));
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dst_dir, to.OpenFile(parent, O_RDONLY | O_DIRECTORY));
  int r;
  do {
    r = ::symlinkat(link.c_str(), dst_dir.get(), base.c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    return SysError("symlink", link + " " + filepath::Join(to.Name(), name), errno);
  }
  return Error();
}

// Streams one file in 64 KiB pieces, so its size is not bounded by memory. Without overwrite the
// destination must not exist; with it the old content is truncated. An error part way leaves a
// partial file in the destination.
Error RestoreFile(const ConfinedRoot& from, const ConfinedRoot& to, const std::string& name,
                  bool overwrite) {
  // Non-blocking, so a pipe put in a regular file's place cannot stall the restore.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd src, from.OpenFile(name, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  // The type is taken from the open descriptor, not from the directory listing, so it describes
  // the very file that is read below even if the name was replaced in between.
  if (::fstat(src.get(), &st) != 0) return SysError("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return Error("unsupported retained file type; backup retained");
  // Only the owner's bits survive: 0755 becomes 0700 and 0644 becomes 0600. The fchmod below is
  // also needed when overwriting, because open applies its mode only to a file it creates.
  const mode_t mode = st.st_mode & 0700;
  const int flags = O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dst, to.OpenFile(name, flags, mode));
  if (::fchmod(dst.get(), mode) != 0) return SysError("chmod", name, errno);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(src.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", name, errno);
    if (n == 0) break;
    if (int code = WriteAll(dst.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
      return SysError("write", name, code);
    }
  }
  if (::fsync(dst.get()) != 0) return SysError("sync", name, errno);
  if (dst.Close() != 0) return SysError("close", name, errno);
  return Error();
}

// Each directory before its contents, siblings in lexical order.
Error RestoreTree(const ConfinedRoot& from, const ConfinedRoot& to, const RestorePlan& plan,
                  const std::string& dir) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, from.ReadDir(dir));
  for (const DirEntry& entry : entries) {
    const std::string name = dir == "." ? entry.name : dir + "/" + entry.name;
    // This test comes before the look at the destination, so a skipped name can neither conflict
    // nor fail on its file type.
    if (Skipped(plan, name)) continue;
    if (entry.type == FileType::kDirectory) {
      PLUVO_TRY(to.MkdirAll(name, 0700));
      PLUVO_TRY(RestoreTree(from, to, plan, name));
      continue;
    }
    bool overwrite = false;
    // An existing entry may be replaced only if the old package shipped that name, it is a regular
    // file here and the retained entry is no link. A link in the destination shows up as
    // kErrSymlinkInRoot and is a conflict too. Thus data the plug-in wrote as "notes.txt"
    // conflicts with a new package's "notes.txt", while an old shipped "README" replaces the new
    // one.
    Result<struct stat> existing = to.Stat(name);
    if (existing.ok() || Is(existing.error(), kErrSymlinkInRoot)) {
      if (!existing.ok() || !plan.package_files.contains(name) || !S_ISREG(existing->st_mode) ||
          entry.type == FileType::kSymlink) {
        return Conflict(name);
      }
      overwrite = true;
    } else if (!IsNotExist(existing.error())) {
      return existing.error();
    }
    if (entry.type == FileType::kSymlink) {
      PLUVO_TRY(RestoreLink(from, to, name));
      continue;
    }
    // Pipes, sockets and devices stop the whole restore instead of being dropped silently.
    if (entry.type != FileType::kRegular) {
      return Error("unsupported retained file type; backup retained");
    }
    PLUVO_TRY(RestoreFile(from, to, name, overwrite));
  }
  return Error();
}

}  // namespace

Result<std::string> ReadRetainedPackageFile(const ConfinedRoot& package, std::string_view name,
                                            int64_t limit) {
  if (!CleanRelativeName(name) || limit < 0) return ErrBackupUnavailable();
  std::string walked;
  // Checks the path one component at a time: for "a/b" it stats "a", which must be a directory,
  // then "a/b", which must be a regular file within the limit. A link in the middle is thus met by
  // its own Stat.
  for (std::string_view rest = name;;) {
    size_t slash = rest.find('/');
    walked += rest.substr(0, slash);
    Result<struct stat> st = package.Stat(walked);
    if (!st.ok()) return RetainedReadError(st.error());
    if (slash == std::string_view::npos) {
      if (!S_ISREG(st->st_mode) || st->st_size > limit) return ErrBackupUnavailable();
      break;
    }
    if (!S_ISDIR(st->st_mode)) return ErrBackupUnavailable();
    walked += '/';
    rest.remove_prefix(slash + 1);
  }
  // The limit is passed again because the file may have grown since the Stat above.
  Result<std::string> bytes = package.ReadFile(name, static_cast<size_t>(limit));
  if (!bytes.ok()) return RetainedReadError(bytes.error());
  return bytes;
}

// A retained package is usable if its directory belongs to the plug-in and its manifest parses and
// equals the recorded one. Other files are not compared. Apart from a failure to open root_
// itself, each failure is reported as ErrBackupUnavailable.
Error Service::ValidateRetainedPackage(const Installation& record) const {
  if (!OwnRetainedName(record)) return ErrBackupUnavailable();
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  if (!IsDirectory(root, kRetainedParent) || !IsDirectory(root, record.retained_directory)) {
    return ErrBackupUnavailable();
  }
  Result<ConfinedRoot> package = root.OpenRoot(record.retained_directory);
  if (!package.ok()) return ErrBackupUnavailable();
  Result<std::string> bytes =
      ReadRetainedPackageFile(*package, "manifest.json", kMaxRetainedManifestBytes);
  if (!bytes.ok()) return ErrBackupUnavailable();
  Result<rpc::Manifest> manifest = rpc::ParseManifest(*bytes);
  if (!manifest.ok() || !ManifestsEqual(*manifest, record.manifest)) return ErrBackupUnavailable();
  return Error();
}

// Copies into a destination that already holds the new package's files, since conflicts are judged
// against them. Nothing is rolled back on error, so the caller has to discard the destination.
Error Service::RestoreRetainedFiles(const std::string& destination, RestoreForm form,
                                    const Installation& record) const {
  if (record.retained_directory.empty()) {
    return Error("plugin backup is unavailable; configuration retained");
  }
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot from, root.OpenRoot(record.retained_directory));
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot to, ConfinedRoot::Open(destination));
  return RestoreTree(from, to, PlanRestore(record, form), ".");
}

Result<Installation> Service::ReinstallRetained(const Context& ctx, const std::string& id) {
  // Taken before the lookup and held until return, so the record checked here is the one acted
  // upon. Being declared first, it is released last, after the extraction directory has been
  // cleaned up.
  ScopedRelease unlock(LockPlugin(id));
  std::optional<Installation> record = Lookup(id);
  if (!record || record->source != kSourceOfficial || record->mode != kModeUninstalled) {
    return ErrLifecycleChanged();
  }
  if (!Activation()) return ErrHostNotReady();
  if (ctx.Done()) return ctx.Err();
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(root_));
  if (!OwnRetainedName(*record) || !IsDirectory(root, kRetainedParent) ||
      !IsDirectory(root, record->retained_directory)) {
    return ErrBackupUnavailable();
  }
  Result<ConfinedRoot> retained = root.OpenRoot(record->retained_directory);
  // Wrapping both errors lets a caller match ErrBackupUnavailable with Is and still see the cause
  // in the message.
  if (!retained.ok()) return Errorf("%w: %w", ErrBackupUnavailable(), retained.error());
  Result<std::string> manifest_bytes =
      ReadRetainedPackageFile(*retained, "manifest.json", kMaxRetainedManifestBytes);
  if (!manifest_bytes.ok()) {
    return Errorf("%w: %w", ErrBackupUnavailable(), manifest_bytes.error());
  }
  Result<rpc::Manifest> manifest = rpc::ParseManifest(*manifest_bytes);
  if (!manifest.ok() || !ManifestsEqual(*manifest, record->manifest)) {
    return ErrBackupUnavailable();
  }
  if (Error err = ValidateManifest(true, *manifest)) {
    return Errorf("%w: %w", ErrBackupUnavailable(), err);
  }
  // Refused before a directory is created, so a package built for another platform leaves no
  // trace.
  if (!HostPlatformMatches(manifest->platform, manifest->arch)) return ErrVerificationFailed();

  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string extraction_name = ".install-" + suffix;
  PLUVO_TRY(root.Mkdir(extraction_name, 0700));
  // Runs on each later way out, success included, so a failed copy or restore leaves no half-built
  // directory behind.
  ScopedRelease cleanup([&] { root.RemoveAll(extraction_name).Ignore(); });
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot package, root.OpenRoot(extraction_name));
  // Writes the bytes that were parsed and compared above; a second read could return a file
  // changed since then.
  PLUVO_TRY(WriteNewFile(package, "manifest.json", *manifest_bytes, 0600));

  std::vector<std::string> executables;
  if (!manifest->entrypoint.empty()) executables.push_back(manifest->entrypoint);
  for (const std::string& exe : manifest->executables) {
    if (!exe.empty()) executables.push_back(exe);
  }
  auto copy_out = [&](const std::string& name, mode_t mode) -> Error {
    Result<std::string> bytes = ReadRetainedPackageFile(*retained, name, kMaxRetainedFileBytes);
    if (!bytes.ok()) return Errorf("%w: %w", ErrBackupUnavailable(), bytes.error());
    return WriteNewFile(package, name, *bytes, mode);
  };
  for (const std::string& exe : executables) PLUVO_TRY(copy_out(exe, 0700));
  // PlanRestore skips shipped "cli/" files, so they have to be copied here. Executables among them
  // were already written with mode 0700, and a second WriteNewFile for the same name would fail on
  // O_EXCL.
  if (manifest->CLIView()) {
    for (const std::string& file : record->files) {
      if (!strings::HasPrefix(file, "cli/")) continue;
      bool executable = false;
      for (const std::string& exe : executables) executable = executable || exe == file;
      if (!executable) PLUVO_TRY(copy_out(file, 0600));
    }
  }
  const std::string extraction_dir = filepath::Join(root_, extraction_name);
  // Brings in what the copies above left out: the plug-in's data and the remaining shipped files.
  // Whatever goes wrong in it is reported as a retained data conflict, with the cause attached.
  if (Error err = RestoreRetainedFiles(extraction_dir, RestoreForm::kReinstall, *record)) {
    return Errorf("%w: %w", ErrRetainedDataConflict(), err);
  }
  // Last chance to cancel before publishing; up to here only the extraction directory has been
  // written.
  if (ctx.Done()) return ctx.Err();

  // Works on a copy, so the stored record is untouched if an earlier step fails. Clearing
  // retained_directory only drops the reference; the retained package itself is not deleted here.
  Installation next = *record;
  next.mode = std::string(kModeEnabled);
  next.state = std::string(kStatePending);
  next.installed_at = Time::Now();
  next.retained_directory.clear();
  next.removal_failed = false;
  return PublishAndActivate(extraction_dir, std::move(next));
}

}  // namespace pluvo::service::pluginstore
