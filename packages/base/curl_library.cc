#include "packages/base/curl_library.h"

#include "packages/base/format.h"
#include "packages/base/result.h"

namespace pluvo::curllib {

Error LoadCurlLibrary() {
  static const Error result = []() -> Error {
    // The soname is read at configure time from the library the headers came with.
    PLUVO_TRY(sharedlibrary::Open(PLUVO_LIBCURL_SONAME, "HTTP client library",
                                  {PLUVO_CURL_FUNCTIONS(PLUVO_SHARED_LIBRARY_SYMBOL)}));
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      return Errorf("loading the HTTP client library: %s", curl_easy_strerror(code));
    }
    return Error();
  }();
  return result;
}

}  // namespace pluvo::curllib
