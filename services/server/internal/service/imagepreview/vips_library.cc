#include "services/server/internal/service/imagepreview/vips_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "packages/base/format.h"

namespace pluvo::service::imagepreview::internal {
namespace {

const char* VipsLibraryName() {
  // libtool's numbering: the soname's major version is the current interface minus its age.
  static const std::string name =
      "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
  return name.c_str();
}

Error Load() {
  // Never closed: libvips cannot be unloaded, and its functions stay bound for the process.
  void* handle = ::dlopen(VipsLibraryName(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("loading the image library: %s", ::dlerror());
  struct Binding {
    const char* name;
    void** slot;
    void* symbol = nullptr;
  };
#define PLUVO_VIPS_BINDING(name) {#name, reinterpret_cast<void**>(&name)},
  Binding bindings[] = {PLUVO_VIPS_FUNCTIONS(PLUVO_VIPS_BINDING)};
#undef PLUVO_VIPS_BINDING
  for (Binding& b : bindings) {
    b.symbol = ::dlsym(handle, b.name);
    if (b.symbol == nullptr) return Errorf("loading the image library: %s not found", b.name);
  }
  // All or none: a library without one of them leaves every pointer null.
  for (const Binding& b : bindings) *b.slot = b.symbol;
  return Error();
}

}  // namespace

Error LoadVipsLibrary() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] { result = Load(); });
  return result;
}

}  // namespace pluvo::service::imagepreview::internal
