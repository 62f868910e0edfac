/*
 * Rethrows a stored exception to find its type, then picks a text by that type, with a fixed
 * fallback for unknown ones.
 */
#include "packages/kernel/panic_text.h"

#include <stdexcept>

#include "packages/base/error.h"

namespace pluvo::kernel::internal {

std::string PanicText(std::exception_ptr thrown) {
  if (!thrown) return "unknown exception";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.ok() ? "<nil>" : e.Message();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // A std::string cannot be built from a null pointer.
    return text ? text : "<nil>";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace pluvo::kernel::internal
