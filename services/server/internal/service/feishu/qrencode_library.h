// libqrencode, opened the first time a QR code is drawn rather than when the process starts
// (shared_library.h): only onboarding draws one, and most runs never do.
//
// qr_code.cc names this namespace in a using-directive and loads the library before its first
// call (LoadQRencodeLibrary).
#pragma once

#include <qrencode.h>

#include "packages/base/error.h"
#include "packages/base/shared_library.h"

namespace pluvo::service::feishu::qrencodelib {

#define PLUVO_QRENCODE_FUNCTIONS(X) \
  X(QRcode_encodeString)            \
  X(QRcode_free)

PLUVO_QRENCODE_FUNCTIONS(PLUVO_SHARED_LIBRARY_POINTER)

// Opens the library once per process; later calls return the first call's answer.
[[nodiscard]] Error LoadQRencodeLibrary();

}  // namespace pluvo::service::feishu::qrencodelib
