// The errors callers of the image preview service test by identity: the file is not a
// usable image, the path does not name a usable file, or the file is missing. Messages
// wrap them with what went wrong.
//
//   if (Is(err, imagepreview::ErrInvalidImage)) { /* 422, or the original file */ }
#pragma once

#include "packages/base/error.h"

namespace pluvo::service::imagepreview {

inline const Error ErrInvalidImage = Sentinel("invalid image", ErrorKind::kInvalidInput);
inline const Error ErrInvalidImageSource =
    Sentinel("invalid image source", ErrorKind::kInvalidInput);
inline const Error ErrImageSourceNotFound =
    Sentinel("image source not found", ErrorKind::kNotFound);

}  // namespace pluvo::service::imagepreview
