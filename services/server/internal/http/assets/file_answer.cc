/*
 * Sends one regular file from disk through httpserver::ServeContent. ServeLocalFile opens the
 * path, checks the descriptor rather than the path, and passes it with its stat to ServeOpenFile;
 * its UniqueFd keeps the file open until that call returns. Failures before this hand-over go to
 * the callback, later ones are handled in ServeOpenFile.
 */
#include "services/server/internal/http/assets/file_answer.h"

#include <fcntl.h>

#include <cerrno>

#include "packages/base/sys_error.h"
#include "packages/base/time_text.h"
#include "packages/base/unique_fd.h"
#include "packages/httpserver/serve_content.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::assets {

void ServeOpenFile(httpserver::Request& req, httpserver::ResponseWriter& w, int fd,
                   const struct stat& st, const std::string& content_type) {
  httpserver::Content content;
  content.size = st.st_size;
  content.modified =
      Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  content.content_type = content_type;
  content.read_at = httpserver::ReadFromFile(fd);
  if (Error err = httpserver::ServeContent(req, w, content)) {
    req.AddError(err);
    // Once the answer is committed its status can no longer change, so a late failure is only
    // recorded on the request.
    if (!w.Committed()) response::Fail(req, w, 500, response::kInternalErrorMessage, err);
  }
}

void ServeLocalFile(httpserver::Request& req, httpserver::ResponseWriter& w,
                    const std::string& path, const std::string& content_type,
                    const std::function<void(const Error&)>& failed) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return failed(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(SysError("fstat", path, errno));
  // A directory or FIFO is reported as ENOENT, so the callback sees it as a missing file.
  if (!S_ISREG(st.st_mode)) return failed(SysError("open", path, ENOENT));
  ServeOpenFile(req, w, fd.get(), st, content_type);
}

}  // namespace pluvo::http::assets
