/*
 * Converts the bridge configuration to and from the JSON kept in the app setting, with SavedConfig
 * as the shape in between. MarshalSaved copies a FeishuConfig into it and UnmarshalSaved copies it
 * back. On both sides the credential reference decides whether a secret counts as configured, so
 * the stored flag is written but its value is not carried back.
 */
#include "services/server/internal/service/feishu/saved_config.h"

#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::service::feishu::internal {
namespace {

struct SavedConfig {
  std::string app_id;
  std::string account_id;
  bool enabled = false;
  uint64_t revision = 0;
  std::vector<std::string> authorized_users;
  platform::feishu::FeishuRuntime runtime;
  std::string bot_open_id;
  std::string bot_name;
  bool secret_configured = false;
  std::string secret_ref;

  // These keys are the stored format, so settings already saved depend on them. secretRef is left
  // out when empty.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("appId", &SavedConfig::app_id),
                      json::Field("accountId", &SavedConfig::account_id),
                      json::Field("enabled", &SavedConfig::enabled),
                      json::Field("revision", &SavedConfig::revision),
                      json::Field("authorizedUsers", &SavedConfig::authorized_users),
                      json::Field("runtime", &SavedConfig::runtime),
                      json::Field("botOpenId", &SavedConfig::bot_open_id),
                      json::Field("botName", &SavedConfig::bot_name),
                      json::Field("secretConfigured", &SavedConfig::secret_configured),
                      json::Field("secretRef", &SavedConfig::secret_ref, json::kOmitEmpty));
};

}  // namespace

std::string MarshalSaved(const platform::feishu::FeishuConfig& c) {
  // The initializer is positional and must follow the member order of SavedConfig; swapping two
  // strings such as app_id and account_id would still compile.
  const SavedConfig saved{c.app_id,        c.account_id,       c.enabled,
                          c.revision,      c.authorized_users, c.runtime,
                          c.bot_open_id,   c.bot_name,         !c.credential_ref.empty(),
                          c.credential_ref};
  return json::Marshal(saved);
}

Result<platform::feishu::FeishuConfig> UnmarshalSaved(std::string_view text) {
  SavedConfig s;
  PLUVO_TRY(json::UnmarshalComplete(text, &s));
  platform::feishu::FeishuConfig c;
  c.app_id = std::move(s.app_id);
  c.account_id = std::move(s.account_id);
  c.enabled = s.enabled;
  c.revision = s.revision;
  c.authorized_users = std::move(s.authorized_users);
  c.runtime = std::move(s.runtime);
  c.bot_open_id = std::move(s.bot_open_id);
  c.bot_name = std::move(s.bot_name);
  c.credential_ref = std::move(s.secret_ref);
  // Tested on c because s.secret_ref has just been moved from. Text with secretConfigured true but
  // an empty secretRef gives false.
  c.secret_configured = !c.credential_ref.empty();
  return c;
}

}  // namespace pluvo::service::feishu::internal
