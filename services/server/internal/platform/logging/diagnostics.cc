/*
 * Gives each run of the program its own instance directory with a log inside, and deletes old logs
 * of this and earlier runs. ConfigureWorkspaceLogger creates the directory, takes its active lock,
 * opens the daily writer and hooks RetainDiagnostics to each later file change. A held active lock
 * marks an instance as in use: retention then counts its files but does not delete them, except
 * for its own instance. One retention lock per diagnostics directory keeps two cleanups from
 * running at once.
 */
#include "services/server/internal/platform/logging/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/platform/logging/daily_file_writer.h"

namespace pluvo::platform::logging {

const Error kErrRetentionLimits =
    Sentinel("diagnostic retention limits must be positive", ErrorKind::kInvalidInput);
const Error kErrNotManagedDiagnostic =
    Sentinel("not a managed diagnostic file", ErrorKind::kInvalidInput);

namespace {

constexpr std::string_view kInstancePrefix = "instance-";
constexpr std::string_view kActiveLock = ".active.lock";
constexpr std::string_view kRetentionLock = ".retention.lock";

bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Identifies a file by device and inode, so two spellings of one path compare equal. An invalid id
// equals nothing, not even another invalid one, so a failed lookup cannot match by accident.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
  bool operator==(const FileId& o) const {
    return valid && o.valid && dev == o.dev && ino == o.ino;
  }
};

FileId IdOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

// Closes a directory stream on every way out.
struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct DiagnosticFile {
  std::string instance_dir;
  std::string name;
  int64_t size = 0;
  Time modified;
};

Time ModifiedTime(const struct stat& st) {
  return Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec);
}

// Removes one file below its instance directory without following a link in place of
// that directory.
Error RemoveBelow(const std::string& instance_dir, const std::string& name) {
  int dfd = ::open(instance_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return SysError("remove", instance_dir + "/" + name, errno);
  int rc = ::unlinkat(dfd, name.c_str(), 0);
  int code = errno;
  ::close(dfd);
  if (rc != 0) return SysError("remove", instance_dir + "/" + name, code);
  return Error();
}

// Some filesystems do not fill in d_type, so an unknown type is looked up. A symbolic link does
// not count as a directory either way.
bool IsDirEntry(int dfd, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Adds the sizes of the instance's log files to *total and, when the instance may be
// cleaned, every file but the own current one to *candidates. An instance that cannot
// be listed is skipped.
void ListInstance(const std::string& instance_dir, bool deletable, const FileId& own_file,
                  int64_t* total, std::vector<DiagnosticFile>* candidates) {
  int dfd = ::open(instance_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  // From here the stream owns dfd and closes it; only when fdopendir fails must it be closed by
  // hand. The descriptor stays usable for fstatat while the stream lives.
  DirPtr dir(::fdopendir(dfd));
  if (!dir) {
    ::close(dfd);
    return;
  }
  while (const struct dirent* f = ::readdir(dir.get())) {
    std::string file = f->d_name;
    if (!IsDiagnosticLogName(file)) continue;
    struct stat st {};
    // A file that vanished since it was listed is skipped, and links are neither followed nor
    // counted.
    if (::fstatat(dfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    *total += st.st_size;
    FileId id{st.st_dev, st.st_ino, true};
    // The current file still counts in the total, but is never offered for deletion.
    if (deletable && !(id == own_file)) {
      candidates->push_back({instance_dir, file, st.st_size, ModifiedTime(st)});
    }
  }
}

}  // namespace

RetentionPolicy DefaultRetentionPolicy() {
  return RetentionPolicy{kDefaultMaxLogFileBytes, kDefaultMaxTotalLogBytes, kDefaultLogMaxAge};
}

bool IsDiagnosticLogName(std::string_view name) {
  // server-YYYY-MM-DD[-NNNNNN].log
  constexpr std::string_view kPrefix = "server-";
  constexpr std::string_view kExt = ".log";
  if (!strings::HasPrefix(name, kPrefix) || !strings::HasSuffix(name, kExt)) return false;
  // The subtraction cannot wrap: prefix and extension share no overlapping characters, so a name
  // with both has at least 11. For server-2025-01-31-000001.log the core is 2025-01-31-000001, 17
  // characters; without a part number it is 10.
  std::string_view core = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExt.size());
  if (core.size() != 10 && core.size() != 17) return false;
  // Only the shape is checked, so a month of 99 would pass.
  if (!Digits(core, 0, 4) || core[4] != '-' || !Digits(core, 5, 2) || core[7] != '-' ||
      !Digits(core, 8, 2)) {
    return false;
  }
  return core.size() == 10 || (core[10] == '-' && Digits(core, 11, 6));
}

bool IsDiagnosticFile(std::string_view relative_path) {
  size_t slash = relative_path.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view instance = relative_path.substr(0, slash);
  std::string_view name = relative_path.substr(slash + 1);
  if (name.find('/') != std::string_view::npos) return false;
  return strings::HasPrefix(instance, kInstancePrefix) && IsDiagnosticLogName(name);
}

Result<filelock::Lock> BorrowInactiveDiagnostic(const std::string& diagnostics_dir,
                                                std::string_view relative_path) {
  // The check comes before the path is built, so only a name of the managed shape reaches the file
  // system. The caller gets the instance's active lock, and while it is held RetainDiagnostics
  // leaves that instance's files alone.
  if (!IsDiagnosticFile(relative_path)) return kErrNotManagedDiagnostic;
  std::string_view instance = relative_path.substr(0, relative_path.find('/'));
  return filelock::Try(diagnostics_dir + "/" + std::string(instance) + "/" +
                       std::string(kActiveLock));
}

Error RetainDiagnostics(const std::string& diagnostics_dir, const std::string& own_instance_dir,
                        const std::string& own_current_file, const RetentionPolicy& policy,
                        Time now) {
  // When this lock cannot be taken, the run ends before anything is listed or deleted.
  auto retention = filelock::Try(diagnostics_dir + "/" + std::string(kRetentionLock));
  if (!retention.ok()) return retention.error();
  std::vector<filelock::Lock> held;
  held.push_back(std::move(*retention));

  const FileId own_instance = IdOf(own_instance_dir);
  const FileId own_file = IdOf(own_current_file);
  std::vector<DiagnosticFile> candidates;
  int64_t total = 0;
  std::vector<Error> failures;

  {
    DirPtr top(::opendir(diagnostics_dir.c_str()));
    if (!top) {
      Error err = SysError("open", diagnostics_dir, errno);
      for (filelock::Lock& l : held) l.Close().Ignore();
      return err;
    }
    int top_fd = ::dirfd(top.get());
    while (const struct dirent* e = ::readdir(top.get())) {
      std::string name = e->d_name;
      if (!strings::HasPrefix(name, kInstancePrefix) || !IsDirEntry(top_fd, e)) continue;
      std::string instance_dir = diagnostics_dir + "/" + name;
      // The own instance needs no lock attempt here, since its older parts may be deleted while it
      // is running. If its directory could not be identified, it is treated like any other
      // instance.
      bool deletable = IdOf(instance_dir) == own_instance;
      bool locked_here = false;
      if (!deletable) {
        // The lock is free only when the instance's process is gone; holding it for the
        // rest of the run keeps a borrower from racing the deletions.
        auto lock = filelock::Try(instance_dir + "/" + std::string(kActiveLock));
        if (lock.ok()) {
          held.push_back(std::move(*lock));
          deletable = true;
          locked_here = true;
        }
      }
      // Comparing the count before and after shows whether this instance added anything to delete.
      size_t candidates_before = candidates.size();
      ListInstance(instance_dir, deletable, own_file, &total, &candidates);
      // Dead instances pile up over the years; one with nothing to delete gives its lock
      // back at once, so a run never holds a descriptor per instance ever started.
      if (locked_here && candidates.size() == candidates_before) {
        held.back().Close().Ignore();
        held.pop_back();
      }
    }
  }

  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const DiagnosticFile& a, const DiagnosticFile& b) { return a.modified < b.modified; });
  for (const DiagnosticFile& c : candidates) {
    // Oldest files go first until the total fits; after that only those over the age limit go.
    // With files of 100, 100 and 50 bytes and a limit of 200, removing the first leaves 150 and
    // the others stay unless too old. The total includes files that may not be deleted, so it can
    // remain over the limit at the end.
    if (total <= policy.max_total_bytes && now.Sub(c.modified) <= policy.max_age) continue;
    Error err = RemoveBelow(c.instance_dir, c.name);
    if (err && !HasErrno(err, ENOENT)) {
      // The file still takes its space, so total is left as it is and younger files may have to go
      // instead.
      failures.push_back(err);
      continue;
    }
    // A file already gone no longer takes space either.
    total -= c.size;
  }

  // Reverse order releases the retention lock last, after the locks of the instances.
  for (auto it = held.rbegin(); it != held.rend(); ++it) it->Close().Ignore();
  return Join(failures);
}

Result<LoggerSetup> ConfigureWorkspaceLogger(const std::string& diagnostics_dir,
                                             const RetentionPolicy& policy,
                                             std::string_view level_name,
                                             const LoggerOutputs& outputs) {
  // Checked first, so that bad limits leave no directory behind.
  if (policy.max_file_bytes <= 0 || policy.max_total_bytes <= 0 || policy.max_age.count() <= 0) {
    return kErrRetentionLimits;
  }
  PLUVO_TRY(MkdirAll(diagnostics_dir, 0700));
  std::string tmpl = diagnostics_dir + "/" + std::string(kInstancePrefix) + "XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return SysError("mkdir", tmpl, errno);
  const std::string instance_dir = tmpl;

  // The lock is taken before the log is opened, so the instance is marked as in use before it has
  // a log file to delete.
  auto lock = filelock::Try(instance_dir + "/" + std::string(kActiveLock));
  if (!lock.ok()) return lock.error();
  auto instance_lock = std::make_shared<filelock::Lock>(std::move(*lock));

  auto opened = NewDailyFileWriter(instance_dir + "/server.log");
  if (!opened.ok()) {
    instance_lock->Close().Ignore();
    return opened.error();
  }
  std::shared_ptr<DailyFileWriter> writer = *opened;
  writer->SetMaxBytes(policy.max_file_bytes);
  // The writer keeps the instance lock too: the instance stays alive for as long as the
  // process logger writes into it, even when the caller drops the close function.
  writer->SetAfterRotate(
      [diagnostics_dir, instance_dir, policy, instance_lock](const std::string& path) {
        // Retention never fails a write; a busy retention lock just skips this run.
        RetainDiagnostics(diagnostics_dir, instance_dir, path, policy, Time::Now()).Ignore();
      });
  // The first file was opened before the hook existed, so its cleanup is run here. CurrentPath can
  // be called at this point, but not from the hook, which already runs under the writer's mutex
  // and so gets the path as an argument.
  RetainDiagnostics(diagnostics_dir, instance_dir, writer->CurrentPath(), policy, Time::Now())
      .Ignore();
  std::shared_ptr<BatchLineWriter> lines =
      ConfigureLoggerWriter(writer, {std::string(level_name)}, outputs);
  std::function<Error()> close_log = CloseInOrder(lines, writer);

  struct CloseState {
    std::once_flag once;
    Error result;
  };
  auto state = std::make_shared<CloseState>();
  // Repeated calls return the first call's result, and a call made during the first one waits for
  // it. The lock is released only after the log is closed; the other order would let another
  // process's cleanup treat the instance as dead while lines are still being written.
  auto close = [state, close_log, instance_lock]() -> Error {
    std::call_once(state->once, [&] {
      Error closed = close_log();
      Error released = instance_lock->Close();
      state->result = Join(closed, released);
    });
    return state->result;
  };
  // The path is the one current at setup and does not follow later parts or days.
  return LoggerSetup{writer->CurrentPath(), std::move(close), [lines] { lines->Flush(); }};
}

}  // namespace pluvo::platform::logging
