// ThrownText: the text of whatever a `catch (...)` caught, so that a throw stopped at a
// boundary (a module start, a cleanup, a handler, a task step) can travel on as an Error or a
// log line. Which thrown types are read, and the words for the rest, are the caller's choice,
// because each boundary has printed its own fixed words for years and logs are matched on them.
//
//   try { cleanup(ctx); } catch (...) {
//     return Errorf("cleanup panic: %v", ThrownText(std::current_exception()));
//   }
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace pluvo {

struct ThrownTextRules {
  // A thrown pluvo::Error gives its message (`nil` for a success value).
  bool errors = true;
  // A thrown std::string or const char* gives that text (`nil` for a null pointer).
  bool texts = true;
  // Anything not read above, and a null exception_ptr.
  std::string_view unknown = "unknown exception";
  std::string_view nil = "<nil>";
};

// A std::exception always gives its what().
std::string ThrownText(std::exception_ptr thrown, const ThrownTextRules& rules = {});

// The throw was std::bad_alloc (or a kind of it): the process ran short of memory, which a
// boundary answers as unavailable for now rather than as a fault of the request.
bool ThrownOutOfMemory(std::exception_ptr thrown);

}  // namespace pluvo
