// PanicText: the text of an exception caught at the kernel's boundary (a module start or
// a cleanup that threw), so that it can travel on as an Error.
//
//   try { cleanup(ctx); } catch (...) {
//     return Errorf("cleanup panic: %v", PanicText(std::current_exception()));
//   }
#pragma once

#include <exception>
#include <string>

namespace pluvo::kernel::internal {

std::string PanicText(std::exception_ptr thrown);

}  // namespace pluvo::kernel::internal
