// A QR code of a link as a square grayscale PNG, made in process, so that the link to
// approve a Feishu app is never handed to another service.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string png, QRCodePNG(link, 256));
//   std::string uri = "data:image/png;base64," + EncodeBase64(png);
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::feishu {

// The text at the medium error-correction level, size x size pixels, with the standard
// four-module quiet zone. Fails when the text does not fit a QR code of that size.
Result<std::string> QRCodePNG(std::string_view text, int size);

}  // namespace pluvo::service::feishu
