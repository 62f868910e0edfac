/*
 * Applies one lexical rule twice: to the name as given, before the file system is touched, and to
 * the resolved file relative to the resolved directory. The first check cannot see links; the
 * second can, because both of its paths are canonical.
 */
#include "services/server/internal/service/documents/source_path.h"

#include <filesystem>
#include <system_error>

#include "packages/base/error.h"
#include "packages/base/sys_error.h"

namespace pluvo::service::documents {
namespace {

namespace fs = std::filesystem;

// Relative, not empty and never above its start, in the lexical sense.
bool IsLocalPath(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  // Normalising first exposes a climb hidden in the middle: "a/../../b" becomes "../b". A name
  // such as "..x/b" passes, since the slash is part of the test.
  const std::string text = path.lexically_normal().generic_string();
  return !text.empty() && text != ".." && !text.starts_with("../");
}

Result<fs::path> ResolveLinks(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return SysError("resolve", path.string(), ec.value());
  return resolved;
}

}  // namespace

Result<std::string> ResolveContainedSourcePath(std::string_view documents_dir,
                                               std::string_view filename) {
  if (!IsLocalPath(fs::path(filename))) return Error("document has no valid source filename");
  PLUVO_ASSIGN_OR_RETURN(fs::path dir, ResolveLinks(fs::path(documents_dir)));
  PLUVO_ASSIGN_OR_RETURN(fs::path file, ResolveLinks(dir / fs::path(filename)));
  // With /w/docs and /w/out.md this gives "../out.md", which the check below refuses.
  const fs::path relative = file.lexically_relative(dir);
  if (!IsLocalPath(relative)) {
    return Error("document source escapes its project");
  }
  return file.string();
}

}  // namespace pluvo::service::documents
