/*
 * Reads a captured exception by rethrowing it inside a try, so that the first handler whose type
 * matches chooses the answer.
 */
#include "packages/base/thrown_text.h"

#include <new>

#include "packages/base/error.h"

namespace pluvo {

std::string ThrownText(std::exception_ptr thrown, const ThrownTextRules& rules) {
  // rethrow_exception requires a non-null pointer, so null is answered before the try.
  if (!thrown) return std::string(rules.unknown);
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    if (!rules.errors) return std::string(rules.unknown);
    return e.ok() ? std::string(rules.nil) : e.Message();
  } catch (const std::string& text) {
    return rules.texts ? text : std::string(rules.unknown);
  } catch (const char* text) {
    if (!rules.texts) return std::string(rules.unknown);
    return text != nullptr ? std::string(text) : std::string(rules.nil);
  } catch (...) {
    return std::string(rules.unknown);
  }
}

bool ThrownOutOfMemory(std::exception_ptr thrown) {
  if (!thrown) return false;
  try {
    // Catching by reference takes derived types too, such as std::bad_array_new_length.
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pluvo
