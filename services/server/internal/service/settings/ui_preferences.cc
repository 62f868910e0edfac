// The workspace UI preferences the web client stores through the server.
#include <algorithm>
#include <map>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::service::settings {

namespace {

// The envelope every preference value must have; other top-level keys are tolerated.
struct UIPreferenceEnvelope {
  // Optional so that a missing state is told apart from an empty one: {"version":1} is refused,
  // {"state":{},"version":1} passes.
  std::optional<std::map<std::string, json::Raw>> state;
  int64_t version = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("state", &UIPreferenceEnvelope::state),
                      json::Field("version", &UIPreferenceEnvelope::version));
};

bool KnownPreference(std::string_view key) {
  return std::find(std::begin(kUIPreferenceKeys), std::end(kUIPreferenceKeys), key) !=
         std::end(kUIPreferenceKeys);
}

std::string PreferenceSettingKey(std::string_view key) {
  return std::string(kUIPreferenceKeyPrefix) + std::string(key);
}

}  // namespace

// Keys without a stored value are left out of the map; one failed read fails the whole call.
Result<std::map<std::string, std::string>> Settings::UIPreferences() const {
  if (!app_settings_) return ErrAppSettingStoreUnavailable;
  std::map<std::string, std::string> out;
  for (std::string_view key : kUIPreferenceKeys) {
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> value,
                           app_settings_->GetAppSetting(PreferenceSettingKey(key)));
    if (value) out.emplace(std::string(key), std::move(*value));
  }
  return out;
}

Error Settings::SetUIPreference(std::string_view key, std::string_view value) {
  if (!app_settings_) return ErrAppSettingStoreUnavailable;
  // The length is checked before the parse, so oversized text is not parsed at all; exactly
  // kMaxUIPreference bytes still pass.
  if (!KnownPreference(key) || value.size() > kMaxUIPreference || !json::Parse(value).ok()) {
    return ErrInvalidUIPreference;
  }
  UIPreferenceEnvelope envelope;
  Error decoded = json::UnmarshalComplete(value, &envelope, {.allow_unknown_fields = true});
  // A missing version stays 0 and is refused here like any other value but 1.
  if (decoded || !envelope.state || envelope.version != 1) {
    return Errorf("%w: unsupported format", ErrInvalidUIPreference);
  }
  // Stores the caller's text and not the decoded envelope, so top-level keys the envelope does not
  // know are kept.
  return app_settings_->SetAppSetting(PreferenceSettingKey(key), value);
}

}  // namespace pluvo::service::settings
