#include "services/server/internal/service/catalogfiles/import_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/catalogfiles/catalog_root.h"

namespace pluvo::service::catalogfiles {
namespace {

bool Inside(std::string_view rel) {
  return !rel.empty() && rel != ".." && !rel.starts_with("../") && !filepath::IsAbs(rel);
}

// True when dir (relative to the base) is an authorising directory for rel.
bool Authorises(std::string_view dir, std::string_view rel) {
  if (dir.empty() || filepath::IsAbs(dir)) return false;
  std::string clean = filepath::Clean(dir);
  if (clean == "." || !Inside(clean)) return false;
  Result<std::string> within = filepath::Rel(clean, rel);
  return within.ok() && Inside(*within) && *within != ".";
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The status of name below root without following a link; a link is a refusal, other
// errors pass through.
Result<struct stat> Examine(const ConfinedRoot& root, const std::string& name) {
  Result<struct stat> st = root.Stat(name);
  if (!st.ok() && Is(st.error(), kErrSymlinkInRoot)) return ErrImportSourceNotAuthorized;
  return st;
}

}  // namespace

Result<UniqueFd> OpenImportSource(std::string_view base_dir,
                                  const std::vector<std::string>& allowed_dirs,
                                  std::string_view path) {
  if (!filepath::IsAbs(base_dir) || !filepath::IsAbs(path)) return ErrImportSourceNotAuthorized;
  Result<std::string> rel = filepath::Rel(filepath::Clean(base_dir), filepath::Clean(path));
  if (!rel.ok() || !Inside(*rel) || *rel == ".") return ErrImportSourceNotAuthorized;
  bool authorised = false;
  for (const std::string& dir : allowed_dirs) {
    if (Authorises(dir, *rel)) {
      authorised = true;
      break;
    }
  }
  if (!authorised) return ErrImportSourceNotAuthorized;

  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, OpenCatalogRoot(base_dir));
  std::string_view rest = *rel;
  for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    std::string component(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    PLUVO_ASSIGN_OR_RETURN(struct stat examined, Examine(root, component));
    if (!S_ISDIR(examined.st_mode)) return ErrImportSourceNotAuthorized;
    PLUVO_ASSIGN_OR_RETURN(ConfinedRoot next, root.OpenRoot(component));
    // A directory swapped for another between the look and the open is refused.
    Result<struct stat> opened = next.Stat(".");
    if (!opened.ok() || !SameFile(*opened, examined)) return ErrImportSourceNotAuthorized;
    root = std::move(next);
  }

  const std::string file_name(rest);
  PLUVO_ASSIGN_OR_RETURN(struct stat examined, Examine(root, file_name));
  if (!S_ISREG(examined.st_mode)) return ErrImportSourceNotAuthorized;
  // Non-blocking: a named pipe swapped in cannot stall the call.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd file, root.OpenFile(file_name, O_RDONLY | O_NONBLOCK));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      !SameFile(opened, examined)) {
    return ErrImportSourceNotAuthorized;
  }
  // Reads of a regular file never block anyway; callers get an ordinary descriptor.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace pluvo::service::catalogfiles
