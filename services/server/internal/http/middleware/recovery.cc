#include "services/server/internal/http/middleware/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/thrown_text.h"
#include "services/server/internal/http/middleware/request_id.h"

namespace pluvo::http::middleware {
namespace {

// "binary(_ZN3foo3barEv+0x1f) [0x...]" with the symbol demangled where possible.
std::string Demangled(const char* frame) {
  std::string line(frame);
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return line;
  return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

}  // namespace

std::string StackText() {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += symbols ? Demangled(symbols.get()[i]) : std::string("?");
    text += '\n';
  }
  return text;
}

httpserver::Middleware Recovery(RecoveryHandler handler) {
  return [handler = std::move(handler)](httpserver::Request& req, httpserver::ResponseWriter& w,
                                        const httpserver::Next& next) {
    // Headers of the members before this one (origin, request id) stay on the answer: they
    // are the first fields, counted here rather than copied on every request.
    const size_t outer = w.Header().Fields().size();
    try {
      next();
    } catch (...) {
      const std::exception_ptr thrown = std::current_exception();
      const std::vector<httpserver::Headers::Field>& fields = w.Header().Fields();
      std::vector<httpserver::Headers::Field> kept(
          fields.begin(), fields.begin() + static_cast<ptrdiff_t>(std::min(outer, fields.size())));
      // A half-built answer must not reach the client; a streamed one is cut off, so that the
      // client sees it failed instead of taking what came for the whole answer.
      if (w.Abort()) {
        for (const auto& [name, value] : kept) w.Header().Add(name, value);
      }
      Panic panic{ThrownText(thrown, {.errors = false, .nil = "unknown exception"}), StackText(),
                  ThrownOutOfMemory(thrown)};
      handler(req, w, panic);
    }
  };
}

RecoveryHandler RecoveryLogger(ErrorWriter write_error) {
  return [write_error = std::move(write_error)](httpserver::Request& req,
                                                httpserver::ResponseWriter& w, const Panic& panic) {
    Log().Error("panic recovered", {{"method", req.Method()},
                                    {"path", req.Path()},
                                    {"request_id", RequestIDFromContext(req)},
                                    {"panic", panic.value},
                                    {"stack", panic.stack}});
    if (w.Committed()) return;
    if (panic.out_of_memory) {
      w.Header().Set("Retry-After", "1");
      write_error(req, w, 503, "service unavailable");
      return;
    }
    write_error(req, w, 500, "internal server error");
  };
}

}  // namespace pluvo::http::middleware
