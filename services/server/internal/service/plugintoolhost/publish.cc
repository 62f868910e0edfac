/*
 * Copies one directory tree from a call's temporary directory into the work directory under a name
 * that must be new. PublishDirectory checks both paths, creates the target and hands two confined
 * roots to TreeCopy, which recurses through the source while counting entries and bytes for the
 * whole tree. If the copy fails or the context has ended, the target is removed again; otherwise
 * the reply carries its path.
 */
#include "services/server/internal/service/plugintoolhost/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/plugintoolhost/file_copy.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/host_records.h"
#include "services/server/internal/service/plugintoolhost/host_request.h"

namespace pluvo::service::plugintoolhost {
namespace {

// One walk of the source tree into the target, in lexical order.
class TreeCopy {
 public:
  TreeCopy(const Context& ctx, const ConfinedRoot& source, const ConfinedRoot& target)
      : ctx_(ctx), source_(source), target_(target) {}

  Error CopyDir(const std::string& dir) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, source_.ReadDir(dir));
    for (const DirEntry& entry : entries) {
      PLUVO_TRY(ctx_.Err());
      // Directories count as well as files, at every depth: entry 4096 passes and entry 4097 ends
      // the copy.
      if (++entries_ > kMaxPublishedEntries) return kErrTooManyOutputFiles;
      const std::string name = dir == "." ? entry.name : dir + "/" + entry.name;
      switch (entry.type) {
        case FileType::kDirectory:
          PLUVO_TRY(target_.Mkdir(name, 0700));
          PLUVO_TRY(CopyDir(name));
          break;
        case FileType::kRegular:
          PLUVO_TRY(CopyFile(name));
          break;
        // Links, pipes and other types end the whole copy instead of being skipped, so a published
        // tree has no silent gaps.
        default:
          return kErrUnsupportedOutputType;
      }
    }
    return Error();
  }

 private:
  Error CopyFile(const std::string& name) {
    PLUVO_ASSIGN_OR_RETURN(UniqueFd in, source_.OpenRead(name));
    struct stat st {};
    // Checked on the open descriptor, since the name may have come to mean another file after
    // ReadDir.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > budget_) {
      return kErrInvalidOutputFile;
    }
    PLUVO_ASSIGN_OR_RETURN(UniqueFd out, target_.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    // The extra byte reveals a file that grew after fstat: with 100 bytes left the limit is 101,
    // and a count of 101 is refused below.
    Result<int64_t> copied = CopyWithin(ctx_, in.get(), out.get(), budget_ + 1);
    Error closed;
    if (::close(out.release()) != 0) closed = SysError("close", name, errno);
    if (!copied.ok() || closed) return Join(copied.error(), closed);
    if (*copied > budget_) return kErrOutputExceedsLimits;
    budget_ -= *copied;
    return Error();
  }

  const Context& ctx_;
  const ConfinedRoot& source_;
  const ConfinedRoot& target_;
  size_t entries_ = 0;
  int64_t budget_ = kMaxPublishedBytes;
};

}  // namespace

Result<json::Raw> PublishDirectory(const Context& ctx, const HostFiles& files,
                                   const std::string& call_temp_dir, const json::Raw& input) {
  PublishRequest request;
  PLUVO_TRY(DecodeHostRequest(input, &request));
  Result<std::string> source = LocalPath(request.source);
  if (!source.ok() || *source == ".") return kErrInvalidStagedOutput;
  PLUVO_ASSIGN_OR_RETURN(std::string parent,
                         LocalPath(request.parent.empty() ? "." : request.parent));

  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot temp, ConfinedRoot::Open(call_temp_dir));
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot source_root, temp.OpenRoot(*source));
  const std::string target = filepath::Join(parent, filepath::Base(*source));
  // Parents made here stay when the publish fails; only the target itself is removed.
  if (parent != ".") PLUVO_TRY(files.root->MkdirAll(parent, 0700));
  // Mkdir claims the name. An existing target is refused here, so the RemoveAll below is reached
  // only for a directory this call created.
  if (Error err = files.root->Mkdir(target, 0700)) {
    return WrapWithMessage(kErrOutputDirectoryExists.Message(), {kErrOutputDirectoryExists, err});
  }

  Error copied;
  Result<ConfinedRoot> target_root = files.root->OpenRoot(target);
  if (!target_root.ok()) {
    copied = target_root.error();
  } else {
    copied = TreeCopy(ctx, source_root, *target_root).CopyDir(".");
    // For an empty source the loop never looks at ctx, so an ended context is noticed here.
    if (!copied) copied = ctx.Err();
  }
  if (copied) {
    files.root->RemoveAll(target).Ignore();
    return copied;
  }
  return json::Raw(
      json::Marshal(PublishedDirectory{.path = filepath::Join(files.work_dir, target)}));
}

}  // namespace pluvo::service::plugintoolhost
