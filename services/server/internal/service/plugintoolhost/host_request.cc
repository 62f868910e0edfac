/*
 * Screens paths sent by plug-in code for control bytes and for escapes from their directory, then
 * cleans them.
 */
#include "services/server/internal/service/plugintoolhost/host_request.h"

#include "packages/base/filepath.h"

namespace pluvo::service::plugintoolhost {

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length is needed because the set starts with a NUL.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

Result<std::string> LocalPath(std::string_view path) {
  if (path.empty() || HasLineBreakOrNul(path) || !filepath::IsLocal(path)) return kErrNotRelative;
  return filepath::Clean(path);
}

}  // namespace pluvo::service::plugintoolhost
