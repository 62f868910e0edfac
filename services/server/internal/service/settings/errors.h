// The settings service's errors, tested by identity; the settings endpoints map them to
// statuses. Their texts are shown to users as they are.
//
//   if (Is(err, settings::ErrGenerationSetupConflict)) { /* 409: reopen and edit again */ }
#pragma once

#include "packages/base/error.h"

namespace pluvo::service::settings {

inline const Error ErrGenerationSetupNotFound =
    Sentinel("供应商配置不存在或此版本未启用", ErrorKind::kNotFound);
inline const Error ErrGenerationSetupInvalid =
    Sentinel("供应商配置无效，请检查填写内容", ErrorKind::kInvalidInput);
inline const Error ErrGenerationSetupConflict =
    Sentinel("供应商配置已更新，请重新打开后编辑", ErrorKind::kConflict);
inline const Error ErrGenerationSetupUnavailable =
    Sentinel("供应商配置暂不可用，已保留原数据", ErrorKind::kUnavailable);
// Returned by the generation wiring's mutation wrapper while the provider has queued or
// running work.
inline const Error ErrGenerationSetupBusy =
    Sentinel("供应商仍有排队或未结束的任务，请完成后再修改配置", ErrorKind::kConflict);

inline const Error ErrAppSettingStoreUnavailable =
    Sentinel("app setting store is unavailable", ErrorKind::kUnavailable);
inline const Error ErrJianyingDraftSettingsInvalid =
    Sentinel("jianying draft settings are invalid", ErrorKind::kInvalidInput);
inline const Error ErrInvalidUIPreference =
    Sentinel("invalid workspace UI preference", ErrorKind::kInvalidInput);

}  // namespace pluvo::service::settings
