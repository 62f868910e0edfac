#include "packages/base/shared_library.h"

#include <dlfcn.h>

#include <vector>

#include "packages/base/format.h"

namespace pluvo::sharedlibrary {

Error Open(const char* soname, std::string_view what, std::initializer_list<Symbol> symbols) {
  // RTLD_LOCAL: the library's symbols stay out of the process's global scope, so nothing
  // else binds to them by accident.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("loading the %s: %s", what, ::dlerror());
  std::vector<void*> found;
  found.reserve(symbols.size());
  for (const Symbol& s : symbols) {
    void* symbol = ::dlsym(handle, s.name);
    if (symbol == nullptr) return Errorf("loading the %s: %s not found", what, s.name);
    found.push_back(symbol);
  }
  size_t i = 0;
  for (const Symbol& s : symbols) *s.slot = found[i++];
  return Error();
}

}  // namespace pluvo::sharedlibrary
