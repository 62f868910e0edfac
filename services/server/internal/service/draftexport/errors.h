// The errors of the JianYing export that callers tell apart by identity; the export
// handler answers each with its own status.
//
//   if (Is(err, ErrRootNotConfigured)) { /* 400 */ }
#pragma once

#include "packages/base/error.h"
#include "packages/jianyingdraft/draft.h"

namespace pluvo::service::draftexport {

inline const Error ErrRootNotConfigured =
    Sentinel("jianying draft root is not configured", ErrorKind::kInvalidInput);
// A drafts root named by a request that lies outside the configured one.
inline const Error ErrDraftsRootOutside = Sentinel(
    "drafts root must be inside the configured jianying draft root", ErrorKind::kInvalidInput);
inline const Error ErrTimelineNotFound =
    Sentinel("episode timeline state not found", ErrorKind::kNotFound);
inline const Error ErrNothingToExport =
    Sentinel("no exportable storyboard videos", ErrorKind::kInvalidInput);
inline const Error ErrUnsupportedMediaAssetURL =
    Sentinel("unsupported media asset url", ErrorKind::kInvalidInput);
inline const Error ErrMediaAssetNotFound = Sentinel("media asset not found", ErrorKind::kNotFound);
inline const Error ErrMediaAssetInvalid =
    Sentinel("media asset is invalid", ErrorKind::kInvalidInput);
// A folder of the draft's name is there and is not replaced (the writer's error).
inline const Error& ErrDraftExists = jianyingdraft::ErrDraftExists;
// The draft name, as sanitised, cannot name a draft folder (the writer's error).
inline const Error& ErrInvalidDraftName = jianyingdraft::ErrInvalidDraftName;

}  // namespace pluvo::service::draftexport
