// The stored form of the bridge configuration under its app setting: the fields the
// settings answer shows, then the credential reference of the app secret.
//
//   PLUVO_TRY(set_setting(key, internal::MarshalSaved(config)));
//   Result<FeishuConfig> back = internal::UnmarshalSaved(stored);
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/platform/feishu/records.h"

namespace pluvo::service::feishu::internal {

std::string MarshalSaved(const platform::feishu::FeishuConfig& config);
// The configuration the text holds; secret_configured follows the credential reference.
Result<platform::feishu::FeishuConfig> UnmarshalSaved(std::string_view text);

}  // namespace pluvo::service::feishu::internal
