#include "services/server/internal/service/imagepreview/vips_library.h"

#include <string>

namespace pluvo::service::imagepreview::internal {
namespace {

const char* VipsLibraryName() {
  // libtool's numbering: the soname's major version is the current interface minus its age.
  static const std::string name =
      "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
  return name.c_str();
}

}  // namespace

Error LoadVipsLibrary() {
  // libvips cannot be unloaded; its functions stay bound for the process.
  static const Error result = sharedlibrary::Open(
      VipsLibraryName(), "image library", {PLUVO_VIPS_FUNCTIONS(PLUVO_SHARED_LIBRARY_SYMBOL)});
  return result;
}

}  // namespace pluvo::service::imagepreview::internal
