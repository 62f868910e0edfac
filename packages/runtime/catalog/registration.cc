#include "packages/runtime/catalog/registration.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "packages/runtime/handle/errors.h"

namespace pluvo::runtime::catalog {
namespace {

// Reads at most limit bytes of an open file; a longer file comes back with limit bytes.
Result<std::string> ReadAtMost(int fd, const std::string& name, int64_t limit) {
  std::string out;
  char buffer[65536];
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buffer, limit - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", name, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class SnapshotWriter {
 public:
  SnapshotWriter(const Context& ctx, const ConfinedRoot& source, const ConfinedRoot& target)
      : ctx_(ctx), source_(source), target_(target) {}

  // Parents before children, each directory's entries in name order.
  Error Walk(const std::string& dir) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, source_.ReadDir(dir.empty() ? "." : dir));
    for (const DirEntry& entry : entries) {
      const std::string name = dir.empty() ? entry.name : dir + "/" + entry.name;
      if (Error err = ctx_.Err()) return err;
      if (entry.type == FileType::kDirectory) {
        PLUVO_TRY(Walk(name));
        continue;
      }
      if (entry.type == FileType::kSymlink) return Error("unsafe catalog resource");
      PLUVO_TRY(Copy(dir, name));
    }
    return Error();
  }

 private:
  Error Copy(const std::string& dir, const std::string& name) {
    Result<struct stat> st = source_.Stat(name);
    if (!st.ok()) {
      // A link that replaced the file since the listing is still a link.
      if (Is(st.error(), kErrSymlinkInRoot)) return Error("unsafe catalog resource");
      return st.error();
    }
    ++files_;
    if (!S_ISREG(st->st_mode) || files_ > kMaxSnapshotFiles || st->st_size > kMaxSnapshotBytes) {
      return Error("catalog resource exceeds limits");
    }
    Result<UniqueFd> in = source_.OpenRead(name);
    if (!in.ok()) {
      if (Is(in.error(), kErrSymlinkInRoot)) return Error("unsafe catalog resource");
      return in.error();
    }
    // One byte over the budget is enough to tell that it was passed.
    PLUVO_ASSIGN_OR_RETURN(std::string bytes,
                           ReadAtMost(in->get(), name, kMaxSnapshotBytes - total_ + 1));
    in = UniqueFd();
    total_ += static_cast<int64_t>(bytes.size());
    if (total_ > kMaxSnapshotBytes) return Error("catalog contribution exceeds limits");
    if (!dir.empty()) PLUVO_TRY(target_.MkdirAll(dir, 0700));
    PLUVO_ASSIGN_OR_RETURN(UniqueFd out, target_.Create(name, 0600));
    if (int code = WriteAll(out.get(), bytes)) return SysError("write", name, code);
    return Error();
  }

  const Context& ctx_;
  const ConfinedRoot& source_;
  const ConfinedRoot& target_;
  size_t files_ = 0;
  int64_t total_ = 0;
};

std::string TempRoot() {
  const char* env = ::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  return dir;
}

bool ValidOwner(std::string_view owner) {
  return !strings::TrimSpace(owner).empty() && owner.size() <= kMaxCatalogOwnerBytes;
}

}  // namespace

CatalogSnapshot::~CatalogSnapshot() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Result<std::shared_ptr<const CatalogSnapshot>> SnapshotCatalog(const Context& ctx,
                                                               std::string_view source_dir) {
  if (source_dir.empty()) return Error("catalog source required");
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot source, ConfinedRoot::Open(source_dir));
  std::string pattern = TempRoot() + "/pluvo-catalog-snapshot-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return SysError("mkdtemp", pattern, errno);
  // From here the directory goes with the snapshot, also when the copy fails.
  auto snapshot = std::make_shared<const CatalogSnapshot>(pattern);
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot target, ConfinedRoot::Open(snapshot->dir()));
  PLUVO_TRY(SnapshotWriter(ctx, source, target).Walk(""));
  return snapshot;
}

Error RegisterCatalog(handle::Runtime& rt, Catalog& catalog, const Context& ctx,
                      std::string_view owner, std::string_view source_dir) {
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt.BeginWork(ctx));
  OnExit done{work.done};
  if (!ValidOwner(owner) || source_dir.empty()) {
    return Error("catalog owner and source are required");
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const CatalogSnapshot> snapshot,
                         SnapshotCatalog(work.ctx, source_dir));
  PLUVO_ASSIGN_OR_RETURN(std::vector<Definition> added, LoadCatalog(snapshot->dir()));
  if (added.empty() || added.size() > kMaxContributionProjects) {
    return Error("catalog contribution must contain one to 64 projects");
  }
  for (Definition& def : added) {
    def.owner = std::string(owner);
    def.snapshot = snapshot;
  }
  return catalog.Update([&](std::vector<Definition>& entries) -> Error {
    std::vector<Definition> next;
    std::set<std::string, std::less<>> ids;
    std::set<std::string, std::less<>> runtime_ids;
    for (Definition& def : entries) {
      if (def.owner == owner) continue;
      ids.insert(def.id);
      runtime_ids.insert(def.runtime_project_id);
      next.push_back(std::move(def));
    }
    for (Definition& def : added) {
      if (!ids.insert(def.id).second || !runtime_ids.insert(def.runtime_project_id).second) {
        return Errorf(
            "catalog or runtime project identity already belongs to another "
            "contribution: %w",
            handle::ErrAlreadyExists());
      }
      next.push_back(std::move(def));
    }
    PLUVO_TRY(work.ctx.Err());
    std::sort(next.begin(), next.end(),
              [](const Definition& a, const Definition& b) { return a.id < b.id; });
    entries = std::move(next);
    return Error();
  });
}

Error UnregisterCatalog(handle::Runtime& rt, Catalog& catalog, const Context& ctx,
                        std::string_view owner) {
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt.BeginWork(ctx));
  OnExit done{work.done};
  if (owner.empty()) return Error("catalog owner required");
  return catalog.Update([&](std::vector<Definition>& entries) -> Error {
    PLUVO_TRY(work.ctx.Err());
    std::erase_if(entries, [&](const Definition& def) { return def.owner == owner; });
    return Error();
  });
}

}  // namespace pluvo::runtime::catalog
