// The folder JianYing drafts are exported to.
#include <sys/stat.h>

#include <cerrno>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::service::settings {

namespace {

// An absolute folder, "" for none; a path that does not exist yet is accepted.
Result<std::string> NormalizeJianyingDraftRoot(std::string_view requested) {
  std::string_view trimmed = strings::TrimSpace(requested);
  // Blank input means no folder and returns before Abs, so it is not resolved to some real path.
  if (trimmed.empty()) return std::string();
  Result<std::string> abs = filepath::Abs(trimmed);
  if (!abs.ok()) return Errorf("resolving drafts root: %w", abs.error());
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    // Only a missing path is let through. Other failures, such as a parent folder that may not be
    // searched, are errors because the path could not be checked.
    if (errno == ENOENT) return abs;
    return Errorf("checking drafts root: %w", SysError("stat", *abs, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("drafts root is not a directory: %s", *abs);
  return abs;
}

}  // namespace

Result<JianyingDraftSettings> Settings::GetJianyingDraftSettings(const Context& ctx) const {
  (void)ctx;
  if (!app_settings_) return ErrAppSettingStoreUnavailable;
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> root,
                         app_settings_->GetAppSetting(kJianyingDraftsRootKey));
  // A missing setting and a blank one both read as "", the same value that stands for no folder
  // when saving.
  return JianyingDraftSettings{.drafts_root = strings::TrimSpaceCopy(root.value_or(""))};
}

Result<JianyingDraftSettings> Settings::SetJianyingDraftSettings(
    const Context& ctx, const JianyingDraftSettings& requested) {
  (void)ctx;
  if (!app_settings_) return ErrAppSettingStoreUnavailable;
  Result<std::string> root = NormalizeJianyingDraftRoot(requested.drafts_root);
  // Callers can match the invalid-settings error, while the reason is added to the message.
  if (!root.ok()) return Errorf("%w: %v", ErrJianyingDraftSettingsInvalid, root.error());
  // No folder is kept as an absent key rather than a stored empty string.
  if (root->empty()) {
    PLUVO_TRY(app_settings_->ClearAppSetting(kJianyingDraftsRootKey));
    return JianyingDraftSettings{};
  }
  PLUVO_TRY(app_settings_->SetAppSetting(kJianyingDraftsRootKey, *root));
  return JianyingDraftSettings{.drafts_root = std::move(*root)};
}

}  // namespace pluvo::service::settings
