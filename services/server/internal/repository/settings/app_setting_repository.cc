/*
 * Maps each operation on a setting to one or two statements on app_settings, trimming the key on
 * every path so that reads, writes and deletes agree on the row. The two inserts differ only in
 * what a conflict does: SetAppSetting overwrites the row, while KeepFirstAppSetting leaves it
 * alone and then reads back what is stored. The class holds no state besides the database handle
 * and takes no lock of its own, leaving conflicts between writers to the ON CONFLICT clauses.
 */
#include "services/server/internal/repository/settings/app_setting_repository.h"

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/repository/settings/models.h"

namespace pluvo::repository::settings {
namespace {

constexpr std::string_view kSelectSetting =
    "SELECT setting_key, setting_value, updated_at FROM app_settings WHERE setting_key = ?";
constexpr std::string_view kUpsertSetting =
    "INSERT INTO app_settings (setting_key, setting_value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT (setting_key) DO UPDATE SET setting_value = excluded.setting_value, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kInsertFirstSetting =
    "INSERT INTO app_settings (setting_key, setting_value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT (setting_key) DO NOTHING";
constexpr std::string_view kDeleteSetting = "DELETE FROM app_settings WHERE setting_key = ?";

}  // namespace

AppSettingRepository::AppSettingRepository(std::shared_ptr<sqldb::Handle> db)
    : db_(std::move(db)) {}

Result<std::optional<std::string>> AppSettingRepository::GetAppSetting(std::string_view key) const {
  Result<AppSettingModel> row =
      db_->Get<AppSettingModel>(Context(), kSelectSetting, strings::TrimSpace(key));
  if (!row.ok()) {
    // A missing row is a successful empty optional, which stays distinct from a row holding an
    // empty string.
    if (IsRecordNotFound(row.error())) return std::optional<std::string>();
    return Errorf("getting app setting: %w", row.error());
  }
  return std::optional<std::string>(std::move(row->value));
}

Error AppSettingRepository::SetAppSetting(std::string_view key, std::string_view value) {
  return db_
      ->Exec(Context(), kUpsertSetting, strings::TrimSpace(key), strings::TrimSpace(value),
             db_->Now())
      .error();
}

Result<std::string> AppSettingRepository::KeepFirstAppSetting(const Context& ctx,
                                                              std::string_view key,
                                                              std::string_view value) {
  const std::string_view trimmed = strings::TrimSpace(key);
  Error inserted =
      db_->Exec(ctx, kInsertFirstSetting, trimmed, strings::TrimSpace(value), db_->Now()).error();
  // Despite its name, inserted holds an error, so true means the statement failed. An existing row
  // is not a failure, because DO NOTHING absorbs the conflict.
  if (inserted) return Errorf("keeping app setting: %w", inserted);
  // Reads back whether or not the insert added a row: with "one" stored, a call with "two" returns
  // "one". If the row is deleted between the two statements, the call returns an error.
  Result<AppSettingModel> row = db_->Get<AppSettingModel>(ctx, kSelectSetting, trimmed);
  if (!row.ok()) return Errorf("keeping app setting: %w", row.error());
  return std::move(row->value);
}

Error AppSettingRepository::ClearAppSetting(std::string_view key) {
  Error err = db_->Exec(Context(), kDeleteSetting, strings::TrimSpace(key)).error();
  if (err) return Errorf("clearing app setting: %w", err);
  return Error();
}

}  // namespace pluvo::repository::settings
