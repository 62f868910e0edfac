// System libraries opened the first time they are needed rather than when the process
// starts. Every library the executable names is mapped and bound by the dynamic loader before
// main, with all of its own dependencies, while many runs never use it.
//
// A wrapper lists the functions it calls in an X-macro, declares in a namespace of its own a
// pointer of each function's type under the function's own name, and binds them all with one
// Open. Code in that namespace, or in one that names it in a using-directive, keeps calling
// the functions by their own names: a pointer found by ordinary lookup hides the library's
// declaration, and the header macros that expand to such calls reach the pointers too. A
// function the code starts to use is added to the list; until it is, the link fails naming it.
//
//   #define PLUVO_ZLIB_FUNCTIONS(X) X(deflate) X(inflate)
//   namespace zlib {
//   PLUVO_ZLIB_FUNCTIONS(PLUVO_SHARED_LIBRARY_POINTER)
//   Error LoadZlib() {
//     static const Error result = sharedlibrary::Open(
//         "libz.so.1", "compression library", {PLUVO_ZLIB_FUNCTIONS(PLUVO_SHARED_LIBRARY_SYMBOL)});
//     return result;   // a static's initialiser runs once, the first caller's answer for all
//   }
//   }
#pragma once

#include <initializer_list>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::sharedlibrary {

// A function to bind: its name in the library and the pointer that receives it.
struct Symbol {
  const char* name;
  void** slot;
};

// Opens the library by its soname and binds every symbol, all or none: a library that lacks
// one of them leaves every pointer null. Never closed, so the pointers stay valid for the
// process. Errors read "loading the <what>: <loader's reason>" or "...: <name> not found".
[[nodiscard]] Error Open(const char* soname, std::string_view what,
                         std::initializer_list<Symbol> symbols);

}  // namespace pluvo::sharedlibrary

// Null until the library's Open succeeds.
#define PLUVO_SHARED_LIBRARY_POINTER(name) inline decltype(&::name) name = nullptr;
#define PLUVO_SHARED_LIBRARY_SYMBOL(name) \
  ::pluvo::sharedlibrary::Symbol{#name, reinterpret_cast<void**>(&name)},
