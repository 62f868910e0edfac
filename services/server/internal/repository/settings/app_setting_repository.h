// AppSettingRepository: the general key/value store of settings (`app_settings`). Every
// settings key of the system is one row holding one text value, usually a JSON document.
// Keys and values are stored trimmed; reads trim the key too, so a padded key finds its row.
//
//   settings::AppSettingRepository settings(db);
//   PLUVO_TRY(settings.SetAppSetting("ui.app.theme.v1", R"({"state":{},"version":1})"));
//   PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> v,
//   settings.GetAppSetting("ui.app.theme.v1"));
//   PLUVO_TRY(settings.ClearAppSetting("ui.app.theme.v1"));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository::settings {

class AppSettingRepository {
 public:
  explicit AppSettingRepository(std::shared_ptr<sqldb::Handle> db);

  // The stored value, or nothing when the key has no row ("getting app setting: %w").
  [[nodiscard]] Result<std::optional<std::string>> GetAppSetting(std::string_view key) const;
  // Inserts or replaces the row; the database error is returned as it is.
  [[nodiscard]] Error SetAppSetting(std::string_view key, std::string_view value);
  // Inserts the row only when the key has none and gives the value the key holds then:
  // the one given, or the one another writer stored first ("keeping app setting: %w").
  [[nodiscard]] Result<std::string> KeepFirstAppSetting(const Context& ctx, std::string_view key,
                                                        std::string_view value);
  // Deletes the row; deleting nothing is no error ("clearing app setting: %w").
  [[nodiscard]] Error ClearAppSetting(std::string_view key);

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::settings
