/*
 * Copies media inputs into a private directory under generated names that take nothing from the
 * caller but a checked extension. Each source is opened through HostFiles, checked on its
 * descriptor and copied into a newly created file, with one byte budget for all inputs together.
 * On an error the copies made so far stay in dir, so removing them is up to the caller.
 */
#include "services/server/internal/service/plugintoolhost/media_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/service/plugintoolhost/file_copy.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"

namespace pluvo::service::plugintoolhost {
namespace {

bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// "a/b.tar.gz" gives ".gz". "a.d/clip" gives ".bin" because the dot is looked for after the last
// slash, and "clip." gives ".bin" because nothing follows the dot.
std::string MediaExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return ".bin";
  const std::string_view ext = last.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return ".bin";
  for (char c : ext) {
    if (!AsciiAlnum(c)) return ".bin";
  }
  return "." + std::string(ext);
}

Result<std::vector<std::string>> StageMediaInputs(const Context& ctx, const HostFiles& files,
                                                  const std::string& dir,
                                                  const std::vector<std::string>& inputs) {
  if (inputs.empty() || inputs.size() > kMaxMediaInputs) return kErrMediaInputCount;
  int64_t budget = kMaxMediaBytes;
  std::vector<std::string> staged;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Result<UniqueFd> source = files.OpenReadPath(inputs[i]);
    // The cause stays reachable for the server; plug-in code sees the fixed text.
    if (!source.ok()) {
      return WrapWithMessage(kErrMediaInputUnavailable.Message(),
                             {kErrMediaInputUnavailable, source.error()});
    }
    struct stat st {};
    if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > budget) {
      return kErrMediaInputNotSupported;
    }
    // The index keeps names apart when an input is listed twice: "clip.mkv" given two times
    // becomes input-0.mkv and input-1.mkv.
    std::string target =
        filepath::Join(dir, "input-" + std::to_string(i) + MediaExtension(inputs[i]));
    UniqueFd copy(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return SysError("create", target, errno);
    // The limit is one byte over the budget so that a file that grew after fstat is seen as too
    // large instead of being cut short.
    Result<int64_t> copied = CopyWithin(ctx, source->get(), copy.get(), budget + 1);
    // Closed by hand because a write error may surface only here; release() keeps UniqueFd from
    // closing the descriptor again.
    const int closed = ::close(copy.release());
    if (!copied.ok() || closed != 0 || *copied > budget) return kErrMediaStaging;
    budget -= *copied;
    staged.push_back(std::move(target));
  }
  return staged;
}

}  // namespace pluvo::service::plugintoolhost
