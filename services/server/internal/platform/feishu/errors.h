// The error kinds of the Feishu bridge, compared by identity; every Feishu layer returns
// these values and the routes map them to answers.
//
//   if (Is(err, feishu::ErrFeishuNotFound)) return NotFound();
#pragma once

#include "packages/base/error.h"

namespace pluvo::platform::feishu {

inline const Error ErrFeishuInvalid = Sentinel("feishu_invalid", ErrorKind::kInvalidInput);
inline const Error ErrFeishuConflict = Sentinel("feishu_conflict", ErrorKind::kConflict);
inline const Error ErrFeishuBusy = Sentinel("feishu_busy", ErrorKind::kUnavailable);
inline const Error ErrFeishuUnavailable = Sentinel("feishu_unavailable", ErrorKind::kUnavailable);
inline const Error ErrFeishuForbidden = Sentinel("feishu_forbidden", ErrorKind::kDenied);
inline const Error ErrFeishuNotFound = Sentinel("feishu_not_found", ErrorKind::kNotFound);

// A call to the open platform that got no answer (network, time-out, token). It is also
// unavailable; the routes tell it apart, since the platform, not the setup, failed.
inline const Error ErrFeishuRequestFailed =
    Sentinel("feishu request failed", ErrorKind::kUnavailable);
inline Error FeishuRequestFailed() {
  return WrapWithMessage("feishu request failed: feishu_unavailable",
                         {ErrFeishuRequestFailed, ErrFeishuUnavailable});
}

}  // namespace pluvo::platform::feishu
