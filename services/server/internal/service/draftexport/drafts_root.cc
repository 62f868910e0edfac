#include "services/server/internal/service/draftexport/drafts_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/draftexport/errors.h"
#include "services/server/internal/service/draftexport/service.h"

namespace pluvo::service::draftexport {
namespace {

// The absolute path with the links of its existing part resolved; the missing rest is
// appended as it is, since a folder that does not exist yet cannot lead elsewhere. Whatever
// exists but does not resolve (a dangling link) fails: the writer would follow it.
Result<std::string> ResolveExistingPart(const std::string& path) {
  std::string head = path;
  std::vector<std::string> missing;
  for (;;) {
    struct stat st {};
    if (::lstat(head.c_str(), &st) == 0) break;
    if (errno != ENOENT) return SysError("lstat", head, errno);
    const std::string parent = filepath::Dir(head);
    if (parent == head) break;
    missing.push_back(filepath::Base(head));
    head = parent;
  }
  PLUVO_ASSIGN_OR_RETURN(std::string resolved, filepath::EvalSymlinks(head));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    resolved = filepath::Join(resolved, *it);
  }
  return resolved;
}

}  // namespace

Result<std::string> ResolveDraftsRoot(const Context& ctx, const SettingsStore* settings,
                                      std::string_view requested) {
  if (settings == nullptr) return ErrRootNotConfigured;
  PLUVO_ASSIGN_OR_RETURN(settings::JianyingDraftSettings stored,
                         settings->GetJianyingDraftSettings(ctx));
  const std::string configured = strings::TrimSpaceCopy(stored.drafts_root);
  if (configured.empty()) return ErrRootNotConfigured;
  Result<std::string> root = filepath::Abs(configured);
  if (!root.ok()) return Errorf("resolving drafts root: %w", root.error());

  const std::string wanted = strings::TrimSpaceCopy(requested);
  if (wanted.empty()) return *root;
  Result<std::string> wanted_abs = filepath::Abs(wanted);
  if (!wanted_abs.ok()) return Errorf("resolving drafts root: %w", wanted_abs.error());
  Result<std::string> real_root = ResolveExistingPart(*root);
  if (!real_root.ok()) return Errorf("resolving drafts root: %w", real_root.error());
  Result<std::string> real_wanted = ResolveExistingPart(*wanted_abs);
  if (!real_wanted.ok()) return ErrDraftsRootOutside;
  if (*real_wanted == *real_root) return *root;
  const std::string prefix = *real_root == "/" ? "/" : *real_root + "/";
  if (!strings::HasPrefix(*real_wanted, prefix)) return ErrDraftsRootOutside;
  // Named below the configured root as the user configured it, links below resolved.
  return filepath::Join(*root, real_wanted->substr(prefix.size()));
}

}  // namespace pluvo::service::draftexport
