#include "services/server/internal/service/feishu/qrencode_library.h"

namespace pluvo::service::feishu::qrencodelib {

Error LoadQRencodeLibrary() {
  // The soname is read at configure time from the library the headers came with.
  static const Error result =
      sharedlibrary::Open(PLUVO_QRENCODE_SONAME, "QR code library",
                          {PLUVO_QRENCODE_FUNCTIONS(PLUVO_SHARED_LIBRARY_SYMBOL)});
  return result;
}

}  // namespace pluvo::service::feishu::qrencodelib
