/*
 * Reads a directory tree depth first and hands the relative path and stat data of each regular
 * file to a callback. Run opens the root, Directory turns a descriptor into a stream and closes
 * it, and Entries reads the names and goes back through Directory for each subdirectory. All
 * levels share one path string, the caller's entry counter and the partial_ and stopped_ flags, so
 * a limit met deep down shows in the final outcome.
 */
#include "services/server/internal/service/storage/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "packages/base/sys_error.h"

namespace pluvo::service::storage {
namespace {

// Serves one walk: it holds references to the arguments of Walk and must not outlive that call.
class Walker {
 public:
  Walker(const Context& ctx, const std::string& root, int64_t& entries,
         const std::unordered_set<std::string>& skip, const WalkVisit& visit)
      : ctx_(ctx), root_(root), entries_(entries), skip_(skip), visit_(visit) {}

  WalkOutcome Run() {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return {true, SysError("open", root_, errno)};
    }
    // A counter already used up by an earlier walk stops this one before it reads a single name.
    if (!MayEnter(0)) {
      ::close(fd);
      return {true, Error()};
    }
    std::string rel;
    Error err = Directory(fd, rel, 0);
    return {partial_, std::move(err)};
  }

 private:
  bool MayEnter(int depth) {
    if (ctx_.Done() || entries_ >= kMaxWalkEntries || depth > kMaxWalkDepth) {
      partial_ = true;
      return false;
    }
    return true;
  }

  // Takes ownership of fd.
  Error Directory(int fd, std::string& rel, int depth) {
    // On success the stream owns the descriptor and closedir closes both, so fd is closed by hand
    // only on failure.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      partial_ = true;
      return Error();
    }
    Error err = Entries(dir, rel, depth);
    ::closedir(dir);
    return err;
  }

  Error Entries(DIR* dir, std::string& rel, int depth) {
    const size_t base = rel.size();
    int in_batch = 0;
    for (;;) {
      if (in_batch == kWalkBatch) {
        in_batch = 0;
        if (ctx_.Done() || entries_ >= kMaxWalkEntries) {
          partial_ = true;
          return Error();
        }
      }
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno == 0) return Error();
        const int code = errno;
        partial_ = true;
        // rel may still carry the name of the last child, so it is cut back to this directory's
        // own path.
        return SysError("readdir", base == 0 ? root_ : root_ + "/" + rel.substr(0, base), code);
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      ++in_batch;
      // Links, pipes and skipped paths count too, since this runs before they are filtered. Entry
      // 100,000 is still handled; the next one ends the walk.
      if (++entries_ > kMaxWalkEntries) {
        partial_ = true;
        stopped_ = true;
        return Error();
      }
      if (e->d_type == DT_LNK) continue;
      // Drops what the previous entry appended: "sub/a.txt" goes back to "sub" before "/b.txt" is
      // added.
      rel.resize(base);
      if (base != 0) rel += '/';
      rel += name;
      if (!skip_.empty() && skip_.count(root_ + "/" + rel) != 0) continue;

      const int dfd = ::dirfd(dir);
      unsigned char type = e->d_type;
      struct stat st {};
      // A known directory needs no stat. Everything else does, for its size or because the file
      // system reported no type.
      if (type != DT_DIR) {
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          partial_ = true;
          continue;
        }
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR) {
        if (!MayEnter(depth + 1)) continue;
        // If the entry was swapped for a link after it was read, O_NOFOLLOW makes the open fail
        // and the walk goes on as partial.
        int child = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          partial_ = true;
          continue;
        }
        // A read error inside a subdirectory ends the whole walk, while one that cannot be opened
        // is merely passed over.
        PLUVO_TRY(Directory(child, rel, depth + 1));
        if (stopped_) return Error();
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      visit_(rel, FileInfo{.size = static_cast<int64_t>(st.st_size),
                           .modified = ModifiedTime(st),
                           .device = st.st_dev,
                           .inode = st.st_ino});
    }
  }

  const Context& ctx_;
  const std::string& root_;
  int64_t& entries_;
  const std::unordered_set<std::string>& skip_;
  const WalkVisit& visit_;
  bool partial_ = false;
  bool stopped_ = false;  // the entry limit ends the whole walk
};

}  // namespace

Time ModifiedTime(const struct stat& st) {
  return Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec);
}

WalkOutcome Walk(const Context& ctx, const std::string& root, int64_t& entries,
                 const std::unordered_set<std::string>& skip, const WalkVisit& visit) {
  return Walker(ctx, root, entries, skip, visit).Run();
}

}  // namespace pluvo::service::storage
