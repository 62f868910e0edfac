/*
 * Turns a failed system call into an error and later answers questions about its errno. The code
 * travels as a SysErrno payload, and the tests read that payload, never the message text.
 */
#include "packages/base/sys_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace pluvo {

Error SysError(std::string_view op, std::string_view path, int code) {
  char buf[256];
  // The returned pointer is used, not buf, because the GNU strerror_r may return a static string
  // and leave buf untouched.
  const char* text = strerror_r(code, buf, sizeof(buf));
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  std::string reason(text ? text : "unknown error");
  // Lower case like every other message of the system, but keep acronyms ("I/O error").
  if (reason.size() >= 2 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z') && reason[1] != '/') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  message += reason;
  ErrorKind kind = ErrorKind::kInternal;
  if (code == ENOENT) kind = ErrorKind::kNotFound;
  if (code == EACCES || code == EPERM) kind = ErrorKind::kDenied;
  return WithPayload(std::move(message), SysErrno{code}, {}, kind);
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = As<SysErrno>(err);
  return e != nullptr ? e->code : 0;
}

// ErrnoOf gives 0 when there is no system error, so without the first test code 0 would match such
// errors.
bool HasErrno(const Error& err, int code) { return code != 0 && ErrnoOf(err) == code; }

bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }

bool IsExist(const Error& err) { return HasErrno(err, EEXIST); }

// Visits the causes recursively instead of calling ErrnoOf, which yields one code only: ENOSPC
// beneath another errno is still found.
bool IsNoSpace(const Error& err) {
  if (!err) return false;
  const internal::ErrorNode* node = err.node();
  if (node->payload && node->payload_type == typeid(SysErrno)) {
    const int code = static_cast<const SysErrno*>(node->payload.get())->code;
    if (code == ENOSPC || code == EDQUOT) return true;
  }
  for (const Error& cause : node->causes) {
    if (IsNoSpace(cause)) return true;
  }
  return false;
}

}  // namespace pluvo
